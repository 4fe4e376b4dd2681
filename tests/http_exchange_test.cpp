// The request's own HTTP/1.1 exchange, through the real crawl against local servers
// that send exactly the bytes of each case: how each answer is framed, decoded and
// reported, and which cookies go where within one redirect chain.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/report.h"
#include "support/scan.h"
#include "support/site.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using test::http_error;
using test::http_scanning;
using test::HttpConnection;
using test::HttpRequest;
using test::report;
using enum test::Stage;

// A page whose one link shows, in the report, that its body was read whole.
const std::string kBody = "<a href='/found.css'></a>";

std::string length_answer(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

struct AnswerCase {
  const char* name;
  std::string bytes;  // all that the server sends, then it closes the connection
  std::string error;  // the error line's text; none: the page is read and its link listed
  friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<AnswerCase> answer_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  const std::string gzip_head = ok + "Content-Encoding: gzip\r\n";
  const std::string deflate_head = ok + "Content-Encoding: deflate\r\n";
  std::string damaged = test::compress(kBody, 31);
  damaged[damaged.size() / 2] ^= 0x55;
  return {
      {"ContentLength", length_answer(ok, kBody), ""},
      {"ChunkedWithExtensionsAndTrailers",
       ok + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\n" + kBody.substr(0, 5) + "\r\n" +
           hex(kBody.size() - 5) + "\r\n" + kBody.substr(5) + "\r\n0\r\nX-Checksum: 1\r\n\r\n",
       ""},
      {"UntilTheConnectionCloses", ok + "\r\n" + kBody, ""},
      {"InterimAnswersPassedOver",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x.css>\r\n\r\n" +
           length_answer(ok, kBody),
       ""},
      {"Http10", length_answer("HTTP/1.0 200 OK\r\n", kBody), ""},
      {"Http10UntilClose", "HTTP/1.0 200 OK\r\n\r\n" + kBody, ""},
      {"Gzip", length_answer(gzip_head, test::compress(kBody, 31)), ""},
      {"ZlibDeflate", length_answer(deflate_head, test::compress(kBody, 15)), ""},
      {"RawDeflate", length_answer(deflate_head, test::compress(kBody, -15)), ""},
      {"DamagedGzip", length_answer(gzip_head, damaged), "ERROR"},
      {"CutShortByLength", ok + "Content-Length: 100\r\n\r\n" + kBody,
       "transfer closed with " + std::to_string(100 - kBody.size()) + " bytes remaining to read"},
      {"CutShortInAChunk", ok + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + kBody,
       "transfer closed with outstanding read data remaining"},
      {"StatusLineRefused", "HTTP/1.1 2x0 OK\r\n\r\n", "ERROR"},
      {"HeaderRefused", ok + "No colon here\r\n\r\n", "ERROR"},
      {"OversizedHead", ok + "X-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n", "ERROR"},
      {"EmptyReply", "", "Empty reply from server"},
  };
}

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, IsReadAndReportedExactly) {
  const AnswerCase& c = GetParam();
  test::Site site;
  site.routes["/"] = [&](const HttpRequest&, HttpConnection& connection) {
    connection.send(c.bytes);
    connection.close();
  };
  site.serve();
  const std::string start = site.base() + "/";
  const std::string text = test::scan(start).text;
  if (c.error.empty()) {
    EXPECT_EQ(text, report(http, start, {http_scanning(start)}, {site.base() + "/found.css"}));
  } else if (c.error == "ERROR") {
    // The parser's or zlib's own words: one line, and nothing of the page read.
    const std::string prefix = http_scanning(start) + "\n" + http_error("");
    ASSERT_NE(text.find(prefix), std::string::npos) << text;
    const std::string rest = text.substr(text.find(prefix) + prefix.size());
    EXPECT_GT(rest.find('\n'), 0u) << text;
    EXPECT_EQ(rest.substr(rest.find('\n')), "\n\n=== HTTP 结果 ===\n\n总计 0 项\n") << text;
  } else {
    EXPECT_EQ(text, report(http, start, {http_scanning(start), http_error(c.error)}, {}));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// 204 and 304 have no body, whatever their head says: the crawl reads none and does not
// wait for one from a server that keeps the connection open.
TEST(AnswerWithoutBody, NeitherIsWaitedFor) {
  for (const char* status : {"204 No Content", "304 Not Modified"}) {
    SCOPED_TRACE(status);
    test::Site site;
    site.routes["/"] = [&](const HttpRequest&, HttpConnection& c) {
      c.send(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 50\r\n\r\n");
    };
    site.serve();
    HttpOptions options;
    options.timeout_seconds = 30;  // a wait for the body would show as a time-out
    const std::string start = site.base() + "/";
    EXPECT_EQ(test::scan(start, options).text, report(http, start, {http_scanning(start)}, {}));
  }
}

// The Cookie headers of each request of a crawl, in order ("" for none).
std::vector<std::string> cookies_sent(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> cookies;
  for (const HttpRequest& r : requests) cookies.push_back(r.target + " " + r.header("Cookie"));
  return cookies;
}

TEST(RedirectCookies, GoOnlyWhereTheirOwnRulesLet) {
  test::Site site;
  site.serve();
  const std::string port = site.port();
  const std::string other = "http://other.test:" + port;
  HttpOptions options;
  options.resolve = {"site.test:" + port + ":127.0.0.1", "other.test:" + port + ":127.0.0.1"};
  const auto redirect = [](std::string location, std::vector<std::string> set_cookies) {
    return [=](const HttpRequest&, HttpConnection& c) {
      test::HttpHeaders headers{{"Location", location}};
      for (const std::string& v : set_cookies) headers.emplace_back("Set-Cookie", v);
      test::reply(c, 302, "Found", headers, "");
    };
  };
  // One host sets a cookie and sends the crawl to another host, then back; a later hop
  // deletes one cookie; the next request of the crawl gets none.
  site.routes["/"] = redirect("/hop", {"kept=1; Path=/", "gone=1"});
  site.routes["/hop"] = redirect(other + "/elsewhere", {"gone=; Max-Age=0"});
  site.routes["/elsewhere"] = redirect("http://site.test:" + port + "/back", {});
  site.routes["/back"] = test::page("<a href='/next'></a>");
  site.routes["/next"] = test::page("");
  test::scan("http://site.test:" + port + "/", options);
  EXPECT_EQ(cookies_sent(site.server().requests()),
            (std::vector<std::string>{"/ ", "/hop kept=1; gone=1", "/elsewhere ", "/back kept=1",
                                      "/next "}));
}

TEST(RedirectCookies, ASecureCookieNeverGoesOverPlainHttp) {
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  test::Site plain, secure;
  plain.routes["/landing"] = test::page("");
  plain.serve();
  secure.routes["/"] = [&](const HttpRequest&, HttpConnection& c) {
    test::reply(
        c, 302, "Found",
        {{"Set-Cookie", "secret=1; Secure"}, {"Set-Cookie", "open=1"}, {"Location", "/again"}}, "");
  };
  secure.routes["/again"] = test::status(302, "Found", {{"Location", plain.base() + "/landing"}});
  secure.serve(&tls);
  HttpOptions options;
  options.ca_file = tls.ca_file;
  test::scan(secure.base() + "/", options);
  EXPECT_EQ(cookies_sent(secure.server().requests()),
            (std::vector<std::string>{"/ ", "/again secret=1; open=1"}));
  // The host is the same (127.0.0.1), the scheme and port are not: only the cookie
  // without Secure goes, since cookies do not look at ports.
  EXPECT_EQ(cookies_sent(plain.server().requests()), (std::vector<std::string>{"/landing open=1"}));
}

}  // namespace
}  // namespace quorvel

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
  std::string bytes;   // all that the server sends, then it closes the connection
  std::string error;   // the error line's text; none: the page is read and its link listed
  bool reset = false;  // the server resets the connection instead of closing it
  bool body = true;    // the page's body holds the link
  friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<AnswerCase> answer_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  const std::string gzip_head = ok + "Content-Encoding: gzip\r\n";
  const std::string deflate_head = ok + "Content-Encoding: deflate\r\n";
  const std::string gzipped = test::compress(kBody, 31);
  std::string damaged = gzipped;
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string chunks = "5\r\n" + kBody.substr(0, 5) + "\r\n" + hex(kBody.size() - 5) +
                             "\r\n" + kBody.substr(5) + "\r\n0\r\n\r\n";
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
      {"Gzip", length_answer(gzip_head, gzipped), ""},
      {"ZlibDeflate", length_answer(deflate_head, test::compress(kBody, 15)), ""},
      {"RawDeflate", length_answer(deflate_head, test::compress(kBody, -15)), ""},
      // What curl and Chromium read, and we read too: each shape, and where it is met.
      // Caches that ignore Vary: Accept-Encoding serve browsers' brotli to everyone.
      {"BrotliAlthoughNotOffered",
       length_answer(ok + "Content-Encoding: br\r\n", test::brotli(kBody)), ""},
      {"ZstdAlthoughNotOffered",
       length_answer(ok + "Content-Encoding: zstd\r\n", test::zstd(kBody)), ""},
      // Tomcat's containers.
      {"StatusLineWithoutReason", length_answer("HTTP/1.1 200\r\n", kBody), ""},
      // Application code that sets a length while its server chunks.
      {"LengthAndChunked", ok + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       ""},
      // ESP8266 and ESP32 firmware servers, old Tomcat.
      {"SpacesAfterAChunkSize",
       ok + "Transfer-Encoding: chunked\r\n\r\n" + hex(kBody.size()) + "   \r\n" + kBody +
           "\r\n0   \r\n\r\n",
       ""},
      // Legacy Java, embedded and hand-written servers.
      {"LineFeedsAlone",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + hex(kBody.size()) + "\n" + kBody +
           "\n0\n\n",
       ""},
      // Hand-typed server configuration.
      {"BlanksBeforeAColon",
       length_answer("HTTP/1.1 200 OK\r\nContent-Type : text/html\r\n", kBody), ""},
      // Embedded servers.
      {"GzipWithoutItsTrailer", length_answer(gzip_head, gzipped.substr(0, gzipped.size() - 8)),
       ""},
      // Old servers.
      {"IdentityAfterALength",
       ok + "Content-Length: " + std::to_string(kBody.size()) +
           "\r\nTransfer-Encoding: identity\r\n\r\n" + kBody,
       ""},
      // Hand-written servers.
      {"LowerCaseProtocolName", length_answer("http/1.1 200 OK\r\n", kBody), ""},
      // Hostile servers: the reason is not shown for a success.
      {"EscapeInTheReason", length_answer("HTTP/1.1 200 O\x1b[2JK\r\n", kBody), ""},
      // A coding that a transfer applies besides chunked is undone.
      {"GzipTransferCodingInChunks",
       ok + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hex(gzipped.size()) + "\r\n" + gzipped +
           "\r\n0\r\n\r\n",
       ""},
      {"FrontEndsVersion", length_answer("HTTP/2 200\r\n", kBody), ""},
      // A head that the close cuts short: a page without a body.
      {"HeadCutByTheClose", ok, "", false, false},
      // What both refuse, in one line.
      {"DamagedGzip", length_answer(gzip_head, damaged),
       "Error while processing content unencoding: invalid distance code"},
      {"CutShortByLength", ok + "Content-Length: 100\r\n\r\n" + kBody,
       "transfer closed with " + std::to_string(100 - kBody.size()) + " bytes remaining to read"},
      {"CutShortInAChunk", ok + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + kBody,
       "transfer closed with outstanding read data remaining"},
      {"ResetAfterABodyUpToTheClose", ok + "\r\n" + kBody, "Recv failure: Connection reset by peer",
       true},
      {"NoStatusLine", kBody, "Received HTTP/0.9 when not allowed"},
      {"StatusLineRefused", "HTTP/1.1 2x0 OK\r\n\r\n",
       "Unsupported response code in HTTP response"},
      {"HeaderRefused", ok + "No colon here\r\n\r\n", "Header without colon"},
      {"NulInAField", ok + std::string("X-A: \0\r\n\r\n", 8), "Nul byte in header"},
      {"ConflictingLengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "Conflicting Content-Length values from server"},
      {"OversizedHead", ok + "X-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n",
       "Oversized header block from server: more than 262144 bytes"},
      {"EmptyReply", "", "Empty reply from server"},
  };
}

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, IsReadAndReportedExactly) {
  const AnswerCase& c = GetParam();
  test::Site site;
  site.routes["/"] = [&](const HttpRequest&, HttpConnection& connection) {
    connection.send(c.bytes);
    if (c.reset) {
      connection.reset();
    } else {
      connection.close();
    }
  };
  site.serve();
  const std::string start = site.base() + "/";
  const std::string text = test::scan(start).text;
  if (c.error.empty()) {
    std::vector<std::string> found;
    if (c.body) found.push_back(site.base() + "/found.css");
    EXPECT_EQ(text, report(http, start, {http_scanning(start)}, found));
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

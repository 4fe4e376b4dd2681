// The crawl against real local HTTP and HTTPS servers: the exact report and what the
// server received.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

#include "common/scan_state.h"
#include "http_scan/crawl.h"
#include "support/http_server.h"
#include "support/string_log.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using test::HttpConnection;
using test::HttpRequest;
using test::LocalHttpServer;
using test::reply;
using test::StringLog;
using Route = std::function<void(const HttpRequest&, HttpConnection&)>;

Route page(std::string body, std::string type = "text/html; charset=utf-8") {
  return [=](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Type", type}}, body);
  };
}

Route status(int code, std::string reason, test::HttpHeaders headers = {}) {
  return [=](const HttpRequest&, HttpConnection& c) {
    reply(c, code, reason, headers, "<a href=\"/from-error-page\">x</a>");
  };
}

std::string compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A site made of routes on one local server; unknown paths get 404.
class HttpCrawlTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_scan_state(); }

  LocalHttpServer& serve(const test::TlsFiles* tls = nullptr) {
    server = std::make_unique<LocalHttpServer>(
        [this](const HttpRequest& r, HttpConnection& c) {
          const auto it = routes.find(r.target);
          if (it == routes.end()) {
            reply(c, 404, "Not Found", {}, "");
          } else {
            it->second(r, c);
          }
        },
        tls);
    base = server->base_url();
    return *server;
  }

  std::string crawl(const std::string& start) {
    run_http_scan(start, log, options);
    return log.text;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const HttpRequest& r : server->requests()) out.push_back(r.target);
    return out;
  }

  std::map<std::string, Route> routes;
  std::unique_ptr<LocalHttpServer> server;
  std::string base;
  HttpOptions options;
  StringLog log;
};

TEST_F(HttpCrawlTest, CrawlsASiteAndReportsExactly) {
  routes["/"] = page(R"(<link href="/style.css"><script src="app.js"></script>
      <a href="docs/">docs</a><img src="/logo.png"><a href="https://elsewhere.example/">x</a>)");
  routes["/docs/"] =
      page(R"(<a href="intro.html">i</a><a href="../">up</a><a href="missing">m</a>)");
  routes["/docs/intro.html"] = page("<A HREF='/docs/'>back</A>");
  serve();
  EXPECT_EQ(crawl(base + "/"), "开始扫描: " + base +
                                   "/\n\n"
                                   "[HTTP] 扫描: " +
                                   base +
                                   "/\n"
                                   "[HTTP] 扫描: " +
                                   base +
                                   "/docs/\n"
                                   "[HTTP] 扫描: " +
                                   base +
                                   "/docs/intro.html\n"
                                   "[HTTP] 扫描: " +
                                   base +
                                   "/docs/missing\n"
                                   "   └─ 错误：HTTP 404 Not Found: " +
                                   base +
                                   "/docs/missing\n"
                                   "\n=== HTTP 结果 ===\n" +
                                   base + "/\n" + base + "/app.js\n" + base + "/docs/\n" + base +
                                   "/docs/intro.html\n" + base + "/docs/missing\n" + base +
                                   "/logo.png\n" + base +
                                   "/style.css\n"
                                   "\n总计 7 项\n");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(r.header("Cookie"), "");
  }
  // A new connection for every request.
  EXPECT_EQ(server->connections(), 4);
}

TEST_F(HttpCrawlTest, StatusesDecideBetweenErrorLineAndParsing) {
  routes["/"] = page(R"(<a href="/e500"></a><a href="/e418"></a><a href="/s304"></a>
      <a href="/s300"></a><a href="/s302-no-location"></a>)");
  routes["/e500"] = status(500, "Internal Server Error");
  routes["/e418"] = status(418, "I'm a teapot");
  routes["/s304"] = status(304, "Not Modified");
  routes["/s300"] = status(300, "Multiple Choices", {{"Location", "/elsewhere"}});
  routes["/s302-no-location"] = status(302, "Found");
  routes["/from-error-page"] = page("");
  serve();
  const std::string report = crawl(base + "/");
  EXPECT_NE(report.find("[HTTP] 扫描: " + base +
                        "/e500\n"
                        "   └─ 错误：HTTP 500 Internal Server Error: " +
                        base +
                        "/e500\n"
                        "[HTTP] 扫描: " +
                        base +
                        "/e418\n"
                        "   └─ 错误：HTTP 418 I'm a teapot: " +
                        base + "/e418\n"),
            std::string::npos)
      << report;
  // The 304 has no body; 300 and a 302 without Location are final and parsed.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/", "/e500", "/e418", "/s304", "/s300",
                                                 "/from-error-page", "/s302-no-location"}));
}

TEST_F(HttpCrawlTest, RedirectsAreFollowedAndLinksResolveAgainstTheRequestedAddress) {
  routes["/"] = status(301, "Moved", {{"Location", "sub/page"}});
  routes["/sub/page"] = [](const HttpRequest&, HttpConnection& c) {
    reply(c, 307, "Temporary Redirect", {{"Location", "/final?x=1#frag"}}, "");
  };
  routes["/final?x=1"] = page(R"(<a href="rel"></a><a href="/gone"></a>)");
  routes["/rel"] = page("");
  routes["/gone"] = status(308, "Permanent Redirect", {{"Location", "/really-gone"}});
  serve();
  const std::string report = crawl(base + "/");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/", "/sub/page", "/final?x=1", "/rel", "/gone",
                                                 "/really-gone"}));
  EXPECT_TRUE(collected.contains(base + "/rel"));  // not /sub/rel
  // A status failure after redirects names the address that answered.
  EXPECT_NE(report.find("[HTTP] 扫描: " + base +
                        "/gone\n"
                        "   └─ 错误：HTTP 404 Not Found: " +
                        base + "/really-gone\n"),
            std::string::npos)
      << report;
}

TEST_F(HttpCrawlTest, ThirtyRedirectsAreFollowedAndTheThirtyFirstFails) {
  for (int i = 0; i < 31; ++i) {
    routes["/r" + std::to_string(i)] =
        status(302, "Found", {{"Location", "/r" + std::to_string(i + 1)}});
  }
  routes["/r30"] = page("");
  routes["/"] = page(R"(<a href="/r0"></a><a href="/r1"></a>)");
  serve();
  const std::string report = crawl(base + "/");
  // /r1 reaches /r30 after 29 redirects... and /r0 needs exactly 30: both succeed.
  EXPECT_EQ(report.find("错误"), std::string::npos) << report;

  clear_scan_state();
  log = {};
  routes["/r30"] = status(302, "Found", {{"Location", "/r31"}});
  routes["/r31"] = page("");
  EXPECT_NE(crawl(base + "/r0")
                .find("[HTTP] 扫描: " + base +
                      "/r0\n"
                      "   └─ 错误：Maximum (30) redirects followed\n"),
            std::string::npos)
      << log.text;
}

TEST_F(HttpCrawlTest, CookiesLiveForOneRedirectChainOnly) {
  routes["/"] = [](const HttpRequest&, HttpConnection& c) {
    reply(c, 302, "Found", {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/landing"}}, "");
  };
  routes["/landing"] = page(R"(<a href="/next"></a>)");
  routes["/next"] = page("");
  serve();
  crawl(base + "/");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc");
  EXPECT_EQ(requests[2].header("Cookie"), "");
}

TEST_F(HttpCrawlTest, RedirectsToOtherSchemesFail) {
  routes["/"] = status(302, "Found", {{"Location", "ftp://127.0.0.1/pub/"}});
  serve();
  const std::string report = crawl(base + "/");
  EXPECT_NE(report.find("   └─ 错误："), std::string::npos) << report;
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(HttpCrawlTest, CompressedBodiesAreDecodedAndDamagedOnesFail) {
  const std::string html = R"(<a href="/gz-link"></a>)";
  routes["/"] = page(R"(<a href="/gzip"></a><a href="/deflate"></a><a href="/broken"></a>)");
  routes["/gzip"] = [&](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}},
          compress("<a href=\"/from-gzip\"></a>", 31));
  };
  routes["/deflate"] = [&](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Encoding", "deflate"}, {"Content-Type", "text/html"}},
          compress("<a href=\"/from-deflate.css\"></a>", 15));
  };
  routes["/broken"] = [&](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Encoding", "gzip"}}, "this is not gzip at all");
  };
  routes["/from-gzip"] = page("");
  serve();
  const std::string report = crawl(base + "/");
  EXPECT_TRUE(collected.contains(base + "/from-gzip"));
  EXPECT_TRUE(collected.contains(base + "/from-deflate.css"));
  EXPECT_NE(report.find("[HTTP] 扫描: " + base + "/broken\n   └─ 错误："), std::string::npos)
      << report;
}

TEST_F(HttpCrawlTest, ASilentServerTimesOutButATrickleIsReadToTheEnd) {
  options.timeout_seconds = 0.4;
  routes["/"] = page(R"(<a href="/silent"></a><a href="/trickle"></a>)");
  routes["/silent"] = [](const HttpRequest&, HttpConnection& c) {
    c.pause(std::chrono::seconds(5));
  };
  routes["/trickle"] = [](const HttpRequest&, HttpConnection& c) {
    const std::string body = "<a href=\"/after-trickle.css\"></a>";
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // About three times the time-out in all, never silent for long.
    for (std::size_t i = 0; i < body.size(); ++i) {
      c.pause(std::chrono::milliseconds(1200 / body.size()));
      c.send(body.substr(i, 1));
    }
  };
  serve();
  const std::string report = crawl(base + "/");
  EXPECT_NE(report.find("[HTTP] 扫描: " + base + "/silent\n   └─ 错误：Operation timed out"),
            std::string::npos)
      << report;
  EXPECT_TRUE(collected.contains(base + "/after-trickle.css")) << report;
}

TEST_F(HttpCrawlTest, TheRequestTargetIsPercentEncodedWithoutTheFragment) {
  routes["/"] = page("<a href=\"/a b/\xe4\xb8\xad?q=x y#frag\"></a><a href=\"/p?a=1&copy=2\"></a>");
  serve();
  crawl(base + "/");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/", "/a%20b/%E4%B8%AD?q=x%20y", "/p?a=1&copy=2"}));
}

TEST_F(HttpCrawlTest, CredentialsAreSentAsBasicAuthButNeverToAnotherHost) {
  routes["/"] = page(R"(<a href="/same"></a><a href="/away"></a>)");
  routes["/same"] = status(302, "Found", {{"Location", "/landing.css"}});
  routes["/landing.css"] = page("");
  serve();
  const std::string port = std::to_string(server->port());
  routes["/away"] = status(302, "Found", {{"Location", "http://other.test:" + port + "/x"}});
  options.resolve = {"other.test:" + port + ":127.0.0.1"};
  const std::string start = "http://ann:secret@" + base.substr(7) + "/";
  const std::string report = crawl(start);
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (int i : {0, 1, 2, 3}) {
    EXPECT_EQ(requests[i].header("Authorization"), "Basic YW5uOnNlY3JldA==") << i;
  }
  EXPECT_EQ(requests[4].header("Host"), "other.test:" + port);
  EXPECT_EQ(requests[4].header("Authorization"), "");
}

TEST_F(HttpCrawlTest, MalformedAddressesFailAtOnceWithoutTraffic) {
  serve();
  const std::string port = std::to_string(server->port());
  for (const std::string& start :
       std::vector<std::string>{"https://[127.0.0.1:" + port + "/", "httpsite.example/x",
                                "http://127.0.0.1:" + port + "]/", "http:///x"}) {
    clear_scan_state();
    log = {};
    crawl(start);
    EXPECT_NE(log.text.find("[HTTP] 扫描: " + start + "\n   └─ 错误："), std::string::npos)
        << log.text;
    EXPECT_TRUE(log.text.ends_with("\n=== HTTP 结果 ===\n\n总计 0 项\n")) << log.text;
  }
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(HttpCrawlTest, AnInternationalHostNameIsSentInItsAsciiForm) {
  routes["/"] = page("");
  serve();
  const std::string port = std::to_string(server->port());
  options.resolve = {"xn--bcher-kva.test:" + port + ":127.0.0.1"};
  const std::string report = crawl("http://b\xc3\xbc" "cher.test:" + port + "/");
  EXPECT_EQ(report.find("错误"), std::string::npos) << report;
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("Host"), "xn--bcher-kva.test:" + port);
}

TEST_F(HttpCrawlTest, HttpsVerifiesTheCertificateAndTheHostName) {
  const auto tls = test::TlsFiles::make({"site.test"});
  routes["/"] = page(R"(<a href="/next"></a>)");
  routes["/next"] = page("");
  serve(&tls);
  const std::string port = std::to_string(server->port());
  options.ca_file = tls.ca_file;
  options.resolve = {"site.test:" + port + ":127.0.0.1"};
  const std::string report = crawl("https://site.test:" + port + "/");
  EXPECT_EQ(report.find("错误"), std::string::npos) << report;
  EXPECT_EQ(server->requests().size(), 2u);

  // The same server under a name its certificate does not carry.
  clear_scan_state();
  log = {};
  EXPECT_NE(crawl(base + "/").find("   └─ 错误："), std::string::npos);
  // And with the system store, which does not know our test CA.
  clear_scan_state();
  log = {};
  options.ca_file.clear();
  EXPECT_NE(crawl("https://site.test:" + port + "/").find("   └─ 错误："), std::string::npos);
  EXPECT_EQ(server->requests().size(), 2u);
}

}  // namespace
}  // namespace quorvel

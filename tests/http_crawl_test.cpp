// The crawl against real local HTTP and HTTPS servers: the exact report and what the
// server received.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/scan_state.h"
#include "support/http_server.h"
#include "support/report.h"
#include "support/scan.h"
#include "support/site.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using test::compress;
using test::http_error;
using test::http_scanning;
using test::HttpConnection;
using test::HttpRequest;
using test::page;
using test::reply;
using test::report;
using test::scan;
using test::status;
using enum test::Stage;

// A site made of routes on one local server, crawled with `options`.
class HttpCrawlTest : public ::testing::Test {
 protected:
  // Reads `options` at the time of the call, so a test can crawl, change an option or a route, and
  // crawl again against the same server.
  std::string crawl(const std::string& start) { return scan(start, options).text; }

  // GoogleTest builds a new fixture object for each test, so routes and options set in one test do
  // not reach the next.
  test::Site site;
  HttpOptions options;
};

// The same site over IPv4 and over IPv6.
class HttpCrawlSiteTest : public HttpCrawlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HttpCrawlSiteTest, CrawlsASiteAndReportsExactly) {
  const bool ipv6 = GetParam();
  // Without an IPv6 loopback address the server could not be reached, so the IPv6 run is skipped
  // rather than failed.
  if (ipv6 && !test::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  site.routes["/"] = page(R"(<link href="/style.css"><script src="app.js"></script>
      <a href="docs/">docs</a><img src="/logo.png"><a href="https://elsewhere.example/">x</a>)");
  site.routes["/docs/"] =
      page(R"(<a href="intro.html">i</a><a href="../">up</a><a href="missing">m</a>)");
  // Upper-case names and single quotes must parse like the usual form. The link leads back to a
  // page already scanned, so it adds neither a scanning line nor a request.
  site.routes["/docs/intro.html"] = page("<A HREF='/docs/'>back</A>");
  site.serve(nullptr, ipv6);
  const std::string& base = site.base();
  // Results are the linked addresses of this site in sorted order, whether or not they answered:
  // /docs/missing is listed despite its 404, and elsewhere.example is left out. The start address
  // is there only because /docs/ links to it with "../".
  EXPECT_EQ(crawl(base + "/"),
            report(http, base + "/",
                   {http_scanning(base + "/"), http_scanning(base + "/docs/"),
                    http_scanning(base + "/docs/intro.html"), http_scanning(base + "/docs/missing"),
                    http_error("HTTP 404 Not Found: " + base + "/docs/missing")},
                   {base + "/", base + "/app.js", base + "/docs/", base + "/docs/intro.html",
                    base + "/docs/missing", base + "/logo.png", base + "/style.css"}));
  const auto requests = site.server().requests();
  // The four scanned pages and nothing else: the style sheet, script and image are listed without
  // being fetched. The check is an ASSERT because the counts below mean nothing if it fails.
  ASSERT_EQ(requests.size(), 4u);
  std::set<int> connections;
  for (const HttpRequest& r : requests) {
    connections.insert(r.connection);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(r.header("Cookie"), "");
  }
  // A connection of its own for every request, each opened while the one before it ran,
  // and at most one more, opened during the last, which no request needed (the server
  // may not have accepted it yet).
  EXPECT_EQ(connections.size(), 4u);
  EXPECT_LE(site.server().connections(), 5);
}

INSTANTIATE_TEST_SUITE_P(Loopback, HttpCrawlSiteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Ipv6" : "Ipv4";
                         });

TEST_F(HttpCrawlTest, BigPagesGiveTheSameOrderWhereverTheirFirstNewPageStands) {
  // The links of a page after its first new page are handled while that page's request
  // waits; on a big page even their tokenizing. Order and report stay those of a crawl
  // that handles each page whole: "/" links next.html early and more pages late.
  const std::string filler(40 * 1024, 'x');
  struct Case {
    const char* what;
    std::string home;
  } cases[] = {
      {"first new page early",
       "<a href=next.html></a><p>" + filler +
           "<a href=late.html></a><a href=next.html></a><img src=i.png><img src=only.png>"},
      {"first new page late",
       "<img src=i.png><p>" + filler +
           "<a href=next.html></a><a href=late.html></a><a href=next.html><img src=only.png>"},
      {"no new page", "<img src=i.png><p>" + filler + "<a href=/></a><img src=only.png>"},
  };
  // The crawl goes depth first. "/" and next.html both link late.html, but next.html is scanned
  // before the crawl returns to the later links of "/", so the order is next, late, deep in both
  // cases with new pages.
  site.routes["/next.html"] = page("<a href=late.html></a><a href=deep.html></a>");
  site.routes["/deep.html"] = page("<a href=/></a>");
  site.routes["/late.html"] = page("");
  site.serve();
  const std::string& base = site.base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server keeps running between cases and only the home page is exchanged. Each call of
    // `crawl` starts with nothing visited, so the other pages are scanned afresh.
    site.routes["/"] = page(c.home);
    const bool pages = c.home.find("next.html") != std::string::npos;
    std::vector<std::string> lines = {http_scanning(base + "/")};
    if (pages) {
      for (const char* p : {"/next.html", "/late.html", "/deep.html"}) {
        lines.push_back(http_scanning(base + p));
      }
    }
    // "/" is a result in every case, though for different reasons: with new pages deep.html links
    // back to it, and without them the home page links itself.
    std::vector<std::string> results = {base + "/", base + "/i.png", base + "/only.png"};
    if (pages) {
      results = {base + "/",          base + "/deep.html", base + "/i.png",
                 base + "/late.html", base + "/next.html", base + "/only.png"};
    }
    EXPECT_EQ(crawl(base + "/"), report(http, base + "/", lines, results));
  }
}

TEST_F(HttpCrawlTest, StatusesDecideBetweenErrorLineAndParsing) {
  site.routes["/"] = page(R"(<a href="/e500"></a><a href="/e418"></a><a href="/s304"></a>
      <a href="/s300"></a><a href="/s302-no-location"></a>)");
  site.routes["/e500"] = status(500, "Internal Server Error");
  site.routes["/e418"] = status(418, "I'm a teapot");
  site.routes["/s304"] = status(304, "Not Modified");
  // The Location of a 300 is not followed: /elsewhere appears neither in the report nor among the
  // targets below.
  site.routes["/s300"] = status(300, "Multiple Choices", {{"Location", "/elsewhere"}});
  site.routes["/s302-no-location"] = status(302, "Found");
  // The home page does not link this address. It is found in the body of the 300 answer, and its
  // place right after /s300, ahead of the remaining link of the home page, shows that this body
  // was parsed.
  site.routes["/from-error-page"] = page("");
  site.serve();
  const std::string& base = site.base();
  EXPECT_EQ(
      crawl(base + "/"),
      report(http, base + "/",
             {http_scanning(base + "/"), http_scanning(base + "/e500"),
              http_error("HTTP 500 Internal Server Error: " + base + "/e500"),
              http_scanning(base + "/e418"), http_error("HTTP 418 I'm a teapot: " + base + "/e418"),
              http_scanning(base + "/s304"), http_scanning(base + "/s300"),
              http_scanning(base + "/from-error-page"), http_scanning(base + "/s302-no-location")},
             {base + "/e418", base + "/e500", base + "/from-error-page", base + "/s300",
              base + "/s302-no-location", base + "/s304"}));
  // The 304 has no body; 300 and a 302 without Location are final and parsed.
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/", "/e500", "/e418", "/s304", "/s300",
                                                      "/from-error-page", "/s302-no-location"}));
}

TEST_F(HttpCrawlTest, RedirectsAreFollowedAndLinksResolveAgainstTheRequestedAddress) {
  site.routes["/"] = status(301, "Moved", {{"Location", "sub/page"}});
  // The fragment of a Location is not sent: the server is asked for /final?x=1, which is the key
  // of the route below.
  site.routes["/sub/page"] = [](const HttpRequest&, HttpConnection& c) {
    reply(c, 307, "Temporary Redirect", {{"Location", "/final?x=1#frag"}}, "");
  };
  site.routes["/final?x=1"] = page(R"(<a href="rel"></a><a href="/gone"></a>)");
  site.routes["/rel"] = page("");
  // /really-gone has no route, so the redirect ends in a 404.
  site.routes["/gone"] = status(308, "Permanent Redirect", {{"Location", "/really-gone"}});
  site.serve();
  const std::string& base = site.base();
  // "rel" is base/rel, not base/sub/rel; a status failure after redirects names the
  // address that answered.
  EXPECT_EQ(crawl(base + "/"), report(http, base + "/",
                                      {http_scanning(base + "/"), http_scanning(base + "/rel"),
                                       http_scanning(base + "/gone"),
                                       http_error("HTTP 404 Not Found: " + base + "/really-gone")},
                                      {base + "/gone", base + "/rel"}));
  // Six requests stand behind three scanning lines: the hops of a redirect are requested but get
  // no line of their own, and their addresses are not added to the results.
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/", "/sub/page", "/final?x=1", "/rel",
                                                      "/gone", "/really-gone"}));
  EXPECT_TRUE(collected.contains(base + "/rel"));
}

TEST_F(HttpCrawlTest, ThirtyRedirectsAreFollowedAndTheThirtyFirstFails) {
  // This links /r0 to /r1 and so on up to /r30 to /r31. The next statement then makes /r30 a page,
  // which leaves exactly 30 redirects between /r0 and the end of the chain.
  for (int i = 0; i < 31; ++i) {
    site.routes["/r" + std::to_string(i)] =
        status(302, "Found", {{"Location", "/r" + std::to_string(i + 1)}});
  }
  site.routes["/r30"] = page("");
  site.routes["/"] = page(R"(<a href="/r0"></a><a href="/r1"></a>)");
  site.serve();
  const std::string& base = site.base();
  const std::string text = crawl(base + "/");
  // /r1 reaches /r30 after 29 redirects... and /r0 needs exactly 30: both succeed.
  EXPECT_EQ(text.find("错误"), std::string::npos) << text;

  // Turning /r30 back into a redirect makes the chain from /r0 one longer, 31 in all.
  site.routes["/r30"] = status(302, "Found", {{"Location", "/r31"}});
  // /r31 would answer properly, so the failure can come only from the limit and not from a 404.
  site.routes["/r31"] = page("");
  EXPECT_EQ(
      crawl(base + "/r0"),
      report(http, base + "/r0",
             {http_scanning(base + "/r0"), http_error("Maximum (30) redirects followed")}, {}));
}

TEST_F(HttpCrawlTest, CookiesLiveForOneRedirectChainOnly) {
  site.routes["/"] = [](const HttpRequest&, HttpConnection& c) {
    // Path=/ makes the cookie valid for /next as well, so its absence there shows that the cookie
    // was dropped between pages and not merely out of scope.
    reply(c, 302, "Found", {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/landing"}}, "");
  };
  site.routes["/landing"] = page(R"(<a href="/next"></a>)");
  site.routes["/next"] = page("");
  site.serve();
  crawl(site.base() + "/");
  const auto requests = site.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc");
  EXPECT_EQ(requests[2].header("Cookie"), "");
}

TEST_F(HttpCrawlTest, RedirectsToOtherSchemesFail) {
  site.routes["/"] = status(302, "Found", {{"Location", "ftp://127.0.0.1/pub/"}});
  site.serve();
  const std::string text = crawl(site.base() + "/");
  // `http_error("")` is the start that error lines have in common, so this asks for a failure
  // without fixing its wording.
  EXPECT_NE(text.find(http_error("")), std::string::npos) << text;
  // The one request is for "/" itself, whose answer holds the redirect.
  EXPECT_EQ(site.targets().size(), 1u);
}

TEST_F(HttpCrawlTest, CompressedBodiesAreDecodedAndDamagedOnesFail) {
  site.routes["/"] = page(R"(<a href="/gzip"></a><a href="/deflate"></a><a href="/broken"></a>)");
  site.routes["/gzip"] = [&](const HttpRequest&, HttpConnection& c) {
    // 31 is zlib's window size of 15 plus 16 for a gzip wrapper. The plain 15 used for /deflate
    // gives the zlib wrapper, which is what HTTP means by "deflate".
    reply(c, 200, "OK", {{"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}},
          compress("<a href=\"/from-gzip\"></a>", 31));
  };
  site.routes["/deflate"] = [&](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Encoding", "deflate"}, {"Content-Type", "text/html"}},
          compress("<a href=\"/from-deflate.css\"></a>", 15));
  };
  site.routes["/broken"] = [&](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Encoding", "gzip"}}, "this is not gzip at all");
  };
  site.routes["/from-gzip"] = page("");
  site.serve();
  const std::string& base = site.base();
  const std::string text = crawl(base + "/");
  EXPECT_TRUE(collected.contains(base + "/from-gzip"));
  EXPECT_TRUE(collected.contains(base + "/from-deflate.css"));
  // The error line has to follow the scanning line of /broken directly, which ties the failure to
  // that page and not to one of the two sound ones.
  EXPECT_NE(text.find(http_scanning(base + "/broken") + "\n" + http_error("")), std::string::npos)
      << text;
}

TEST_F(HttpCrawlTest, ASilentServerTimesOutButATrickleIsReadToTheEnd) {
  options.timeout_seconds = 0.4;
  site.routes["/"] = page(R"(<a href="/silent"></a><a href="/trickle"></a>)");
  // A silence of 5 seconds is far beyond the time-out of 0.4, so the client gives up long before
  // the handler returns.
  site.routes["/silent"] = [](const HttpRequest&, HttpConnection& c) {
    c.pause(std::chrono::seconds(5));
  };
  // The time-out limits silence, not the whole transfer, and this handler tells the two apart: the
  // answer takes longer than 0.4 seconds while no single gap comes near it.
  site.routes["/trickle"] = [](const HttpRequest&, HttpConnection& c) {
    const std::string body = "<a href=\"/after-trickle.css\"></a>";
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // About three times the time-out in all, never silent for long.
    for (std::size_t i = 0; i < body.size(); ++i) {
      // The division is between integers: the body has 33 bytes, so each pause is 36 ms and all of
      // them together take about 1.2 seconds.
      c.pause(std::chrono::milliseconds(1200 / body.size()));
      c.send(body.substr(i, 1));
    }
  };
  site.serve();
  const std::string& base = site.base();
  const std::string text = crawl(base + "/");
  EXPECT_NE(text.find(http_scanning(base + "/silent") + "\n" + http_error("Operation timed out")),
            std::string::npos)
      << text;
  EXPECT_TRUE(collected.contains(base + "/after-trickle.css")) << text;
}

TEST_F(HttpCrawlTest, TheRequestTargetIsPercentEncodedWithoutTheFragment) {
  // The three bytes e4 b8 ad become %E4%B8%AD, and a space becomes %20 in the path and in the
  // query alike. `&copy=2` must stay as it is: HTML does not decode a named reference in an
  // attribute when it lacks its semicolon and "=" follows.
  site.routes["/"] =
      page("<a href=\"/a b/\xe4\xb8\xad?q=x y#frag\"></a><a href=\"/p?a=1&copy=2\"></a>");
  site.serve();
  crawl(site.base() + "/");
  EXPECT_EQ(site.targets(),
            (std::vector<std::string>{"/", "/a%20b/%E4%B8%AD?q=x%20y", "/p?a=1&copy=2"}));
}

TEST_F(HttpCrawlTest, CredentialsAreSentAsBasicAuthButNeverToAnotherHost) {
  site.routes["/"] = page(R"(<a href="/same"></a><a href="/away"></a>)");
  site.routes["/same"] = status(302, "Found", {{"Location", "/landing.css"}});
  site.routes["/landing.css"] = page("");
  site.serve();
  const std::string port = site.port();
  // Set only after `serve`, because the Location needs the port of the running server.
  site.routes["/away"] = status(302, "Found", {{"Location", "http://other.test:" + port + "/x"}});
  // Points the other host name at the same server, so that the request sent to the "foreign" host
  // is recorded with the rest and its headers can be checked.
  options.resolve = {"other.test:" + port + ":127.0.0.1"};
  const std::string start = "http://ann:secret@" + site.base().substr(7) + "/";
  const std::string text = crawl(start);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  const auto requests = site.server().requests();
  // In order: "/", /same, /landing.css, /away, and /x on other.test. The first four go to the
  // original host, and the third shows that a redirect within that host keeps the credentials.
  ASSERT_EQ(requests.size(), 5u);
  for (int i : {0, 1, 2, 3}) {
    EXPECT_EQ(requests[i].header("Authorization"), "Basic YW5uOnNlY3JldA==") << i;
  }
  EXPECT_EQ(requests[4].header("Host"), "other.test:" + port);
  EXPECT_EQ(requests[4].header("Authorization"), "");
}

TEST_F(HttpCrawlTest, MalformedAddressesFailAtOnceWithoutTraffic) {
  site.serve();
  const std::string port = site.port();
  // In turn: a bracket that is never closed, no "://" after the scheme, a closing bracket without
  // an opening one, and an empty host. Two of them carry the port of the running server, so a
  // parser that let them through could reach it and be counted.
  for (const std::string& start :
       std::vector<std::string>{"https://[127.0.0.1:" + port + "/", "httpsite.example/x",
                                "http://127.0.0.1:" + port + "]/", "http:///x"}) {
    SCOPED_TRACE(start);
    const std::string text = crawl(start);
    EXPECT_NE(text.find(http_scanning(start) + "\n" + http_error("")), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n=== HTTP 结果 ===\n\n总计 0 项\n")) << text;
  }
  // This also rules out a spare connection opened ahead of a request.
  EXPECT_EQ(site.server().connections(), 0);
}

TEST_F(HttpCrawlTest, AnInternationalHostNameIsSentInItsAsciiForm) {
  site.routes["/"] = page("");
  site.serve();
  const std::string port = site.port();
  // The entry is under the ASCII name, so the server is reached only if the host is converted
  // before it is looked up.
  options.resolve = {"xn--bcher-kva.test:" + port + ":127.0.0.1"};
  // The literal is split after \xbc because a hex escape takes in all the hex digits that follow,
  // and the "c" of "cher" is one.
  const std::string text = crawl(
      "http://b\xc3\xbc"
      "cher.test:" +
      port + "/");
  EXPECT_EQ(text.find("错误"), std::string::npos) << text;
  ASSERT_EQ(site.server().requests().size(), 1u);
  EXPECT_EQ(site.server().requests()[0].header("Host"), "xn--bcher-kva.test:" + port);
}

// A host name that has no ASCII form under UTS #46 cannot be requested: its step gets
// the error line, and no connection is made for it, whether the name is the start
// address's or a redirect's.
TEST_F(HttpCrawlTest, AHostNameWithoutAsciiFormFailsWithoutAConnection) {
  struct Case {
    const char* what;
    std::string host;
    std::string user, shown_user;  // user information in the address, and in the log
    bool redirected;               // reached through a redirect from the site's own /to
  };
  const Case cases[] = {
      {"a private-use code point", "\uE000.test", "", "", false},
      {"a label that begins with a combining mark, and a password", "\u0301a.test", "ann:secret@",
       "ann:***@", false},
      {"a redirect's host", "\uE000.test", "", "", true},
  };
  site.serve();
  const std::string port = site.port();
  options.preconnect = false;  // connections are counted: no spare beside them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = "http://" + c.user + c.host + ":" + port + "/";
    // Pinned to loopback, so that a name that did go out would reach our server.
    options.resolve = {c.host + ":" + port + ":127.0.0.1"};
    site.routes["/to"] = status(302, "Found", {{"Location", address}});
    // The log keeps the host as it was typed, since there is no ASCII form to show, and masks the
    // password. For a redirect it shows the address that was asked for, /to, and not the one that
    // failed.
    const std::string shown =
        c.redirected ? site.base() + "/to" : "http://" + c.shown_user + c.host + ":" + port + "/";
    // The cases share one server whose count keeps growing, so each is judged by the difference.
    const int before = site.server().connections();
    EXPECT_EQ(
        crawl(c.redirected ? site.base() + "/to" : address),
        report(http, shown,
               {http_scanning(shown), http_error("Failed to convert " + c.host + " to ACE")}, {}));
    // The single connection of the redirected case is the one that fetched /to.
    EXPECT_EQ(site.server().connections() - before, c.redirected ? 1 : 0);
  }
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/to"}));
}

TEST_F(HttpCrawlTest, HttpsVerifiesTheCertificateAndTheHostName) {
  const auto tls = test::TlsFiles::make({"site.test"});
  site.routes["/"] = page(R"(<a href="/next"></a>)");
  site.routes["/next"] = page("");
  site.serve(&tls);
  const std::string port = site.port();
  options.ca_file = tls.ca_file;
  options.resolve = {"site.test:" + port + ":127.0.0.1"};
  const std::string text = crawl("https://site.test:" + port + "/");
  EXPECT_EQ(text.find("错误"), std::string::npos) << text;
  // Both pages came through over TLS. This count is the baseline for the two failing crawls below.
  EXPECT_EQ(site.server().requests().size(), 2u);

  // The same server under a name its certificate does not carry.
  EXPECT_NE(crawl(site.base() + "/").find(http_error("")), std::string::npos);
  // And with the system store, which does not know our test CA.
  options.ca_file.clear();
  EXPECT_NE(crawl("https://site.test:" + port + "/").find(http_error("")), std::string::npos);
  // Still two: in both failing crawls the certificate was refused before a request was sent.
  EXPECT_EQ(site.server().requests().size(), 2u);
}

}  // namespace
}  // namespace quorvel

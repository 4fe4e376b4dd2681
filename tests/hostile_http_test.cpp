// The crawl against servers that try to make it run out of memory or never end: each
// page fails with an error line and the report still ends with its result section.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/scan_state.h"
#include "http_scan/crawl.h"
#include "support/report.h"
#include "support/scan.h"
#include "support/site.h"
#include "support/string_log.h"

namespace quorvel {
namespace {

using test::HttpConnection;
using test::HttpRequest;
using test::page;
using test::reply;

constexpr std::size_t kMiB = 1 << 20;

// The start page links to the hostile one and to a good page, which must still be
// crawled after it. Addresses in the report read "http://site".
std::string crawl(std::function<void(HttpConnection&)> hostile, const HttpOptions& options) {
  test::Site site;
  site.routes["/"] = page(R"(<a href="/hostile"></a><a href="/good"></a>)");
  site.routes["/hostile"] = [&](const HttpRequest&, HttpConnection& c) { hostile(c); };
  site.routes["/good"] = page("");
  site.serve();
  std::string text = test::scan(site.base() + "/", options).text;
  for (std::size_t at; (at = text.find(site.base())) != std::string::npos;) {
    text.replace(at, site.base().size(), "http://site");
  }
  return text;
}

// The report when the hostile page fails with `error`, or "" when it does not fail.
std::string report_with(const std::string& error) {
  std::vector<std::string> lines = {test::http_scanning("http://site/"),
                                    test::http_scanning("http://site/hostile")};
  if (!error.empty()) lines.push_back(test::http_error(error));
  lines.push_back(test::http_scanning("http://site/good"));
  return test::report(test::Stage::http, "http://site/", lines,
                      {"http://site/good", "http://site/hostile"});
}

TEST(HostileHttpServer, ABodyPastTheLimitFailsThatPageOnly) {
  HttpOptions options;
  options.max_body_bytes = kMiB;
  const std::string too_large = "Response body larger than 1 MiB";
  struct Case {
    const char* name;
    std::function<void(HttpConnection&)> serve;
    std::string error;
  } cases[] = {
      {"endless body",
       [](HttpConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
         const std::string chunk(64 * 1024, 'x');
         for (int i = 0; i < 1024 && !c.closing(); ++i) c.send(chunk);  // at most 64 MiB
         c.close();
       },
       too_large},
      {"compressed body that expands past the limit",
       [](HttpConnection& c) {
         reply(c, 200, "OK", {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
               test::compress(std::string(8 * kMiB, ' '), 31));
       },
       too_large},
      {"Content-Length far beyond the body",
       [](HttpConnection& c) {
         reply(c, 200, "OK", {{"Content-Type", "text/html"}, {"Content-Length", "99999999999"}},
               "");
         c.close();
       },
       "transfer closed with 99999999999 bytes remaining to read"},
      {"a body of exactly the limit",
       [](HttpConnection& c) {
         reply(c, 200, "OK", {{"Content-Type", "text/html"}}, std::string(kMiB, ' '));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crawl(c.serve, options), report_with(c.error));
  }
}

TEST(HostileHttpServer, ATricklingServerFailsThePageAtTheRequestLimit) {
  HttpOptions options;
  options.timeout_seconds = 0.5;
  options.max_request_seconds = 1;
  const std::string report = crawl(
      [](HttpConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
        for (int i = 0; i < 100; ++i) {  // ten seconds at most
          c.send("x");
          c.pause(std::chrono::milliseconds(100));
        }
        c.close();
      },
      options);
  const std::size_t error = report.find(test::http_scanning("http://site/hostile") + "\n" +
                                        test::http_error("Operation timed out after "));
  EXPECT_NE(error, std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("http://site/hostile\n\n总计 2 项\n")) << report;
}

// Every page links one level deeper ("x/") and to an address of 100 KB: the long one
// is never resolved, collected or shown, and the growing one stops at the length limit.
TEST(HostileHttpPages, OverLongAddressesArePassedOver) {
  class GrowingSite : public PageSource {
   public:
    FetchResult fetch(const std::string& address) override {
      ++fetches;
      longest = std::max(longest, address.size());
      FetchResult r;
      r.ok = true;
      r.body = "<a href=\"x/\"></a><a href=\"" + std::string(100 * 1024, 'L') + "\"></a>";
      return r;
    }
    std::size_t fetches = 0;
    std::size_t longest = 0;
  } site;
  const test::ScanLog log = test::scan("http://s.example/", site);
  // "http://s.example/" is 17 bytes; each level adds 2.
  const std::size_t levels = (kMaxAddressBytes - 17) / 2 + 1;
  EXPECT_EQ(site.fetches, levels);
  EXPECT_LE(site.longest, kMaxAddressBytes);
  EXPECT_EQ(collected.size(), levels - 1);  // the start page is linked by nobody
  EXPECT_EQ(log.text.find("LLLL"), std::string::npos);
  EXPECT_TRUE(log.text.ends_with("\n总计 " + std::to_string(levels - 1) + " 项\n"));
}

// Every page links two longer addresses of itself: the site never ends, so the budget
// for the scan state does.
TEST(HostileHttpPages, AnEndlessSiteStopsAtTheStateBudget) {
  class EndlessSite : public PageSource {
   public:
    FetchResult fetch(const std::string&) override {
      ++fetches;
      FetchResult r;
      r.ok = true;
      r.body = "<a href=\"x/\"></a><a href=\"y/\"></a><img src=\"i.png\">";
      return r;
    }
    int fetches = 0;
  } site;
  clear_scan_state();
  test::StringLog log;
  run_http_scan("http://s.example/", log, site, kMiB);
  const std::string budget_line = test::state_limit("1 MiB") + "\n";
  const std::size_t line = log.text.find(budget_line);
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(log.text.find(budget_line, line + 1), std::string::npos);  // said once
  EXPECT_TRUE(log.text.substr(line + budget_line.size()).starts_with("\n=== HTTP 结果 ===\n"));
  EXPECT_TRUE(log.text.ends_with("\n总计 " + std::to_string(collected.size()) + " 项\n"));
  // Hundreds of pages, some kilobytes long each, fill a mebibyte.
  EXPECT_GT(site.fetches, 100);
  EXPECT_LT(site.fetches, 20000);
}

}  // namespace
}  // namespace quorvel

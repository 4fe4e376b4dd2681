// The crawl against servers that try to make it run out of memory or never end: each
// page fails with an error line and the report still ends with its result section.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/scan_state.h"
#include "http_scan/crawl.h"
#include "support/report.h"
#include "support/scan.h"
#include "support/site.h"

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

// The limit at its edge, and a length the body never reaches. hostile_process_test
// sends endless and compressed bodies past the program's own limit.
TEST(HostileHttpServer, ABodyPastTheLimitSetInTheOptionsFailsThatPageOnly) {
  HttpOptions options;
  options.max_body_bytes = kMiB;
  struct Case {
    const char* name;
    std::function<void(HttpConnection&)> serve;
    std::string error;
  } cases[] = {
      {"a body one byte past the limit",
       [](HttpConnection& c) {
         reply(c, 200, "OK", {{"Content-Type", "text/html"}}, std::string(kMiB + 1, ' '));
       },
       "Response body larger than 1 MiB"},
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

}  // namespace
}  // namespace quorvel

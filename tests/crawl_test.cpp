// The crawl's order, tests and report, with pages served from memory.
#include "http_scan/crawl.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/scan_state.h"
#include "common/stop_request.h"
#include "support/report.h"
#include "support/scan.h"
#include "support/string_log.h"

namespace quorvel {
namespace {

using test::http_error;
using test::http_scanning;
using test::report;
using test::StringLog;
using enum test::Stage;

// Serves pages from a map; anything else fails like a 404. Records the requests. The
// request for `interrupted_at` is abandoned, as at a stop request.
class MapSource : public PageSource {
 public:
  std::map<std::string, std::string> pages;
  std::map<std::string, std::string> content_types;  // UTF-8 HTML for any other page
  std::vector<std::string> requested;
  std::string interrupted_at;

  FetchResult fetch(const std::string& address) override {
    requested.push_back(address);
    if (address == interrupted_at) throw Interrupted(SIGINT);
    FetchResult r;
    if (const auto it = pages.find(address); it != pages.end()) {
      r.ok = true;
      r.body = it->second;
      const auto type = content_types.find(address);
      r.content_type = type != content_types.end() ? type->second : "text/html; charset=utf-8";
    } else {
      r.error = "HTTP 404 Not Found: " + address;
    }
    return r;
  }
};

std::string links(std::initializer_list<const char*> hrefs) {
  std::string html = "<html><body>";
  for (const char* h : hrefs) html += std::string("<a href=\"") + h + "\">x</a>\n";
  return html + "</body></html>";
}

class CrawlTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_scan_state(); }
  std::string crawl(const std::string& start) {
    log = test::scan(start, source);
    return log.text;
  }
  MapSource source;
  test::ScanLog log;
};

TEST_F(CrawlTest, VisitsDepthFirstAndTestsVisitedWhenALinkIsReached) {
  const std::string s = "https://site.example/";
  source.pages[s] = links({"a", "b"});
  source.pages[s + "a"] = links({"d"});
  source.pages[s + "d"] = links({"b", "style.css", "https://other.example/x"});
  source.pages[s + "b"] = links({"/", "a"});
  EXPECT_EQ(crawl(s), report(http, s,
                             {http_scanning(s), http_scanning(s + "a"), http_scanning(s + "d"),
                              http_scanning(s + "b")},
                             {s, s + "a", s + "b", s + "d", s + "style.css"}));
  // The view follows each progress line and nothing else.
  ASSERT_GE(log.events.size(), 4u);
  EXPECT_EQ(log.events[1], "[HTTP] 扫描: https://site.example/\n");
  EXPECT_EQ(log.events[2], StringLog::kScroll);
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), StringLog::kScroll), 4);
}

TEST_F(CrawlTest, PageAndSameSiteTestsDecideWhatIsListedAndRequested) {
  const std::string s = "https://site.example/";
  source.pages[s] = links({
      "/list?page=2",
      "/index.php",
      "/search?q=a/b",
      "/go?to=/",  // requested
      "/index.php?id=3",
      "/page?v=1.2",
      "/INDEX.HTML",
      "/a.shtml",  // listed only
      "/style.css",
      "/app.js",
      "/logo.png",
      "https://site.example",  // listed only
      "guide#intro",
      "guide.html#usage",
      "docs/#top",  // anchors
      "http://site.example/news/",
      "ftp://site.example/pub/",  // other schemes
      "https://Site.example/x",
      "https://site.example:443/x",  // foreign
      "https://u@site.example/x",
      "https://www.site.example/x",  // foreign
      "mailto:a@site.example",
      "javascript:go()",
      "tel:123",
      "data:,x",
      "https://[oops/",
      "//site.example]/x",  // lone brackets: foreign, no harm
  });
  crawl(s);
  EXPECT_EQ(source.requested,
            (std::vector<std::string>{s, s + "list?page=2", s + "index.php", s + "search?q=a/b",
                                      s + "go?to=/", s + "guide#intro", s + "docs/#top",
                                      "http://site.example/news/", "ftp://site.example/pub/"}));
  EXPECT_EQ(collected.size(), 17u);
  EXPECT_TRUE(collected.contains("https://site.example"));
  EXPECT_TRUE(collected.contains("https://site.example/guide.html#usage"));
  EXPECT_FALSE(collected.contains("https://Site.example/x"));
  EXPECT_FALSE(collected.contains("https://[oops/"));
}

TEST_F(CrawlTest, MenusRepeatedOnEveryPageMeanWhatTheyMeanInEachPagesDirectory) {
  const std::string s = "https://site.example/";
  source.pages[s] = links({"a/x.html", "b/y.html"});
  source.pages[s + "a/x.html"] = links({"p.html", "?q", "#f", "../b/y.html", "p.html"});
  source.pages[s + "a/p.html"] = links({"p.html", "x.html", "?q", "#f", "q.html"});
  source.pages[s + "a/q.html"] = links({"p.html", "q.html", "#f"});
  // Written as in a/, but another page here.
  source.pages[s + "b/y.html"] = links({"p.html", "?q", "#f", "../a/q.html"});
  source.pages[s + "b/p.html"] = links({"y.html"});
  crawl(s);
  EXPECT_EQ(source.requested,
            (std::vector<std::string>{s, s + "a/x.html", s + "a/p.html", s + "a/q.html",
                                      s + "b/y.html", s + "b/p.html"}));
  EXPECT_EQ(std::vector<std::string_view>(collected.begin(), collected.end()),
            (std::vector<std::string_view>{s + "a/x.html", s + "b/y.html", s + "a/p.html",
                                           s + "a/x.html?q", s + "a/x.html#f", s + "a/p.html?q",
                                           s + "a/p.html#f", s + "a/q.html", s + "a/q.html#f",
                                           s + "b/p.html", s + "b/y.html?q", s + "b/y.html#f"}));
}

TEST_F(CrawlTest, ALatin1PagesLinksAreFollowedInTheirUtf8Form) {
  const std::string s = "https://site.example/";
  source.pages[s] = "<a href=\"caf\xE9.html\">caf\xE9</a><img src='&eacute;t\xE9.png'>";
  source.content_types[s] = "text/html";  // no charset: ISO-8859-1
  source.pages[s + "caf\xC3\xA9.html"] = links({"\xC3\xA9t\xC3\xA9.png"});
  crawl(s);
  EXPECT_EQ(source.requested, (std::vector<std::string>{s, s + "caf\xC3\xA9.html"}));
  EXPECT_EQ(std::vector<std::string_view>(collected.begin(), collected.end()),
            (std::vector<std::string_view>{s + "caf\xC3\xA9.html", s + "\xC3\xA9t\xC3\xA9.png"}));
}

// The crawl as nested steps would run it, on a site whose links are all pages: the
// order of requests a depth-first crawl must give.
void visit_nested(const std::map<std::string, std::vector<std::string>>& site,
                  const std::string& page, std::set<std::string>& visited,
                  std::vector<std::string>& order) {
  if (!visited.insert(page).second) return;
  order.push_back(page);
  for (const std::string& next : site.at(page)) visit_nested(site, next, visited, order);
}

TEST_F(CrawlTest, DeepSitesWithBigMenusAreCrawledAsNestedStepsWouldCrawlThem) {
  // Each shape: pages that link first to the next page and then to a menu of other
  // pages (the same on every page, or changing), and random link lists with repeats.
  // Some pages are long, so that their links are handled while the next page loads.
  const std::string s = "https://site.example/p";
  const auto name = [&](std::size_t i) { return s + std::to_string(i) + ".html"; };
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    clear_scan_state();
    source = MapSource();
    std::mt19937 random(seed);
    const std::size_t pages = 20 + random() % 100;
    std::map<std::string, std::vector<std::string>> site;
    for (std::size_t i = 0; i < pages; ++i) {
      std::vector<std::string>& out = site[name(i)];
      if (seed <= 3 && i + 1 < pages) out.push_back(name(i + 1));  // the next page first
      for (std::size_t j = 0; j < pages; j += 1 + seed % 3) {
        // A menu: the same on every page for the first seeds, random for the others.
        if (seed <= 2 || random() % 4 == 0) out.push_back(name(seed == 2 ? pages - 1 - j : j));
      }
      std::string html = "<p>";
      for (const std::string& link : out) {
        html += "<a href=\"" + link.substr(link.rfind('/') + 1) + "\">x</a>\n";
        if (random() % 64 == 0) html += std::string(40 * 1024, ' ');  // past the first 16 KiB
      }
      source.pages[name(i)] = html;
    }
    std::set<std::string> visited_pages;
    std::vector<std::string> order;
    visit_nested(site, name(0), visited_pages, order);
    crawl(name(0));
    EXPECT_EQ(source.requested, order);
    std::set<std::string> linked;
    for (const std::string& page : order) linked.insert(site[page].begin(), site[page].end());
    EXPECT_EQ(std::set<std::string>(collected.begin(), collected.end()), linked);
  }
}

TEST_F(CrawlTest, AFailedStartPageGivesAnEmptyResult) {
  const std::string s = "https://site.example/";
  EXPECT_EQ(crawl(s),
            report(http, s, {http_scanning(s), http_error("HTTP 404 Not Found: " + s)}, {}));
}

TEST_F(CrawlTest, AFailedPageStaysVisitedAndIsNeverRequestedAgain) {
  const std::string s = "https://site.example/";
  source.pages[s] = links({"gone", "ok", "gone"});
  source.pages[s + "ok"] = links({"gone", ""});
  const std::string report = crawl(s);
  EXPECT_EQ(source.requested, (std::vector<std::string>{s, s + "gone", s + "ok"}));
  EXPECT_NE(report.find(http_scanning(s + "gone") + "\n" +
                        http_error("HTTP 404 Not Found: " + s + "gone") + "\n" +
                        http_scanning(s + "ok") + "\n"),
            std::string::npos);
  // The empty href lists the page itself, which is not requested again.
  EXPECT_TRUE(collected.contains(s + "ok"));
}

TEST_F(CrawlTest, AnAbandonedRequestEndsTheCrawlWithEveryLinkOfThePagesFetched) {
  const std::string s = "https://site.example/";
  source.pages[s] = links({"a", "tail.css"});
  // The links after b are left for the wait for b, which never comes to an end.
  source.pages[s + "a"] = links({"b", "c.css", "d/"});
  source.interrupted_at = s + "b";
  EXPECT_EQ(crawl(s), report(http, s,
                             {http_scanning(s), http_scanning(s + "a"), http_scanning(s + "b"),
                              test::interrupted("SIGINT")},
                             {s + "a", s + "b", s + "c.css", s + "d/", s + "tail.css"}));
  EXPECT_EQ(source.requested, (std::vector<std::string>{s, s + "a", s + "b"}));
}

TEST_F(CrawlTest, AStartAddressWithoutPathIsRequestedAgainWithTheSlash) {
  source.pages["https://site.example"] = links({"/", "a.html"});
  source.pages["https://site.example/"] = links({"a.html"});
  crawl("https://site.example");
  EXPECT_EQ(source.requested,
            (std::vector<std::string>{"https://site.example", "https://site.example/",
                                      "https://site.example/a.html"}));
  EXPECT_FALSE(collected.contains("https://site.example"));
}

TEST_F(CrawlTest, APasswordIsMaskedInTheLogButKeptInTheAddresses) {
  const std::string s = "https://ann:secret@site.example/";
  source.pages[s] = links({"a"});
  source.pages[s + "a"] = links({});
  const std::string report = crawl(s);
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
  EXPECT_NE(report.find("[HTTP] 扫描: https://ann:***@site.example/a\n"), std::string::npos);
  EXPECT_NE(report.find("\nhttps://ann:***@site.example/a\n"), std::string::npos);
  EXPECT_TRUE(visited.contains(s + "a"));
  EXPECT_TRUE(collected.contains(s + "a"));
}

TEST_F(CrawlTest, ResultsAreSortedByCodePoint) {
  const std::string s = "https://site.example/";
  source.pages[s] =
      links({"b.css", "B.css", "\xc3\xa9.css", "a-1.css", "a/b.css", "http://site.example/z.css"});
  const std::string report = crawl(s);
  EXPECT_NE(report.find("=== HTTP 结果 ===\n"
                        "http://site.example/z.css\n"
                        "https://site.example/B.css\n"
                        "https://site.example/a-1.css\n"
                        "https://site.example/a/b.css\n"
                        "https://site.example/b.css\n"
                        "https://site.example/\xc3\xa9.css\n"),
            std::string::npos)
      << report;
}

TEST_F(CrawlTest, BlanksAroundAndLineBreaksInsideALinkAreDroppedAndControlsEncoded) {
  const std::string s = "https://site.example/";
  struct Case {
    const char* tag;
    const char* collected;  // nullptr: nothing on this site
    bool requested;
  } cases[] = {
      {"<a href=\" https://other.example/x\">", nullptr, false},
      {"<a href=\"\tpage.html\n\">", "https://site.example/page.html", true},
      {"<a href=\"\r\n /docs/ \f\">", "https://site.example/docs/", true},
      {"<img src=\" logo.png\t\">", "https://site.example/logo.png", false},
      {"<script src=\"&#32;app.js&#10;\"></script>", "https://site.example/app.js", false},
      {"<link href=' \t\n '>", "https://site.example/", false},            // only blanks: the page
      {"<a href=\" a b.html \">", "https://site.example/a b.html", true},  // inner blank kept
      {"<a href=\"\xc2\xa0x.html\">", "https://site.example/\xc2\xa0x.html", true},  // NBSP kept
      // Inside a link, tabs and line breaks are dropped; other controls are encoded.
      {"<a href=\"x.html\x0b\">", "https://site.example/x.html%0B", false},
      {"<a href=\"a\tb&#10;c\r\nd.html\">", "https://site.example/abcd.html", true},
      {"<img src=\"b&#27;[31mred&#x7f;.png\">", "https://site.example/b%1B[31mred%7F.png", false},
      {"<a href=\"n\u0085e\u009b\u00a0x/\">", "https://site.example/n%C2%85e%C2%9B\u00a0x/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    clear_scan_state();
    source.requested.clear();
    source.pages = {{s, c.tag}};
    crawl(s);
    std::vector<std::string> expected_collected;
    if (c.collected) expected_collected.push_back(c.collected);
    EXPECT_EQ(std::vector<std::string>(collected.begin(), collected.end()), expected_collected);
    std::vector<std::string> expected_requests{s};
    if (c.requested) expected_requests.push_back(c.collected);
    EXPECT_EQ(source.requested, expected_requests);
  }
}

// Pages generated on request: page i links to page i+1 and back to the start.
class ChainSource : public PageSource {
 public:
  explicit ChainSource(int length) : length_(length) {}
  FetchResult fetch(const std::string& address) override {
    const int i = std::stoi(address.substr(address.rfind('/') + 2));
    max_seen = std::max(max_seen, i);
    ++fetches;
    FetchResult r;
    r.ok = true;
    if (i + 1 < length_) {
      r.body = "<a href=\"p" + std::to_string(i + 1) + "\"></a><a href=\"p0\"></a>";
    }
    return r;
  }
  int max_seen = -1;
  int fetches = 0;

 private:
  int length_;
};

// Nested steps must not use the thread's stack: the crawl runs on a thread with a
// deliberately small one.
TEST_F(CrawlTest, AHundredThousandPageChainCrawlsOnASmallStack) {
  constexpr int kLength = 100000;
  ChainSource chain(kLength);
  StringLog chain_log;
  struct Job {
    ChainSource* chain;
    StringLog* log;
  } job{&chain, &chain_log};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  run_http_scan("http://chain.example/p0", *j->log, *j->chain);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(chain.fetches, kLength);
  EXPECT_EQ(chain.max_seen, kLength - 1);
  EXPECT_EQ(collected.size(), static_cast<std::size_t>(kLength));
  EXPECT_TRUE(chain_log.text.ends_with("\n总计 100000 项\n"));
  // Progress lines come in chain order.
  EXPECT_LT(chain_log.text.find("/p99998\n"), chain_log.text.find("/p99999\n"));
}

}  // namespace
}  // namespace quorvel

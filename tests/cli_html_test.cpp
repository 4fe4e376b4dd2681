// quorvel-scan --format html: the report page, made from real local servers and worked
// in headless Chromium as a user would (tools/report_page.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/browser.h"
#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/run_process.h"
#include "support/site.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The report of `args` written to a file of this test's own; its path.
std::string html_report(const std::string& name, const std::vector<std::string>& args,
                        int expected_status) {
  const std::string path =
      ::testing::TempDir() + "quorvel-html-" + std::to_string(::getpid()) + "-" + name + ".html";
  std::vector<std::string> all{"--format", "html"};
  all.insert(all.end(), args.begin(), args.end());
  std::ofstream(path).close();
  const test::ProcessResult r = test::run_scan_program(all, 60s, path);
  EXPECT_EQ(r.exit_code, expected_status) << r.err;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `text` with every `token` replaced by `value`.
std::string replaced(std::string text, std::string_view token, const std::string& value) {
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
  return text;
}

// An address that closes the data's script element, in the text of a test.
constexpr std::string_view kHostile = "find?q=</script><img src=x onerror=hacked=1>";

// `text` with every "SITE" replaced by `site`, and every "HOSTILE" by kHostile.
std::string with_site(const std::string& text, const std::string& site) {
  return replaced(replaced(text, "SITE", site), "HOSTILE", std::string(kHostile));
}

std::size_t lines_starting(const std::string& text, const std::string& start) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, start.size(), start) == 0) ++count;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// Steps for report_page.py. The rows of a list as "LEVEL NAME COUNT TAG" (a tree row)
// or "NAME ERROR" (a broken link), a link's text marked "@", one row a line.
const std::string kTreeRows = R"([...document.querySelectorAll('#tree .row')].map((r) =>
    [r.getAttribute('aria-level'), ...[...r.children].slice(1).map((c) =>
        (c.tagName === 'A' ? '@' : '') + c.textContent)].join(' ')).join('\n'))";
const std::string kBrokenRows = R"([...document.querySelectorAll('#broken .row')].map((r) =>
    [...r.children].map((c) => (c.tagName === 'A' ? '@' : '') + c.textContent).join(' '))
    .join('\n'))";
const std::string kCounts = R"(['requests', 'entries', 'failures'].map((key) =>
    document.querySelector(`[data-count=${key}]`).textContent.replaceAll(',', '')).join(' '))";
const std::string kState = "document.getElementById('state').textContent";
const std::string kLinks =
    "[...document.querySelectorAll('a')].map((a) => a.getAttribute('href')).join('\\n')";

// A step that opens or closes the folder shown as `name`.
std::string flip(const std::string& name) {
  return R"([...document.querySelectorAll('#tree .row')].find((r) =>
      r.children[1].textContent === ')" +
         name + "').querySelector('.toggle').click()";
}

// A step that types `text` into the search box, and one that waits for its outcome.
std::string search_for(const std::string& text) {
  return R"((() => { const box = document.getElementById('search'); box.value = ')" + text +
         R"('; box.dispatchEvent(new Event('input')); return ''; })())";
}
const std::string kSearchDone = "until(() => document.getElementById('search-state').textContent)";
const std::string kSearchCleared = R"(until(() => !document.getElementById('search-state')
    .textContent && !document.querySelector('#tree .count').textContent.includes('/')))";

// A small site: a folder with a page and an image below it, a broken link linked from
// two pages, an image never requested, names that share beginnings made of characters
// of several UTF-8 and UTF-16 lengths, and addresses that try to be markup, to close
// the data's script element or to be a script themselves.
void serve_small_site(test::Site& site) {
  site.serve();
  const std::string host = site.base().substr(std::string("http://").size());
  site.routes["/"] = test::page(
      "<a href=/docs/>Docs</a><a href=/missing.html>gone</a><img src=/logo.png>"
      "<a href=/grüße-1.html>1</a><a href=/grüße-2.html>2</a>"
      "<img src=/😀a.png><img src=/😀b.png>"
      "<a href='/a&amp;b \"q\".html'>quotes</a>"
      "<a href='/find?q=&lt;/script&gt;&lt;img src=x onerror=hacked=1&gt;'>find</a>"
      "<a href=\"javascript://ann:secret@" +
      host + "/%0Awindow['hacked']=1\">js</a>");
  site.routes["/docs/"] = test::page(
      "<a href=guide.html>guide</a><a href=../missing.html>gone</a>"
      "<img src=img/shot.png>");
  for (const char* page : {"/docs/guide.html", "/gr%C3%BC%C3%9Fe-1.html", "/gr%C3%BC%C3%9Fe-2.html",
                           "/a&b%20%22q%22.html"}) {
    site.routes[page] = test::page("");
  }
}

TEST(CliHtml, AWebReportShowsTheTreeTheBrokenLinksAndASearchAsText) {
  test::Site site;
  serve_small_site(site);
  // A password in the address is masked everywhere, links included.
  const std::string host = site.base().substr(std::string("http://").size());
  const std::string start = "http://ann:secret@" + host + "/";
  const test::ProcessResult text = test::run_scan_program({start}, 60s);
  const std::string path = html_report("web", {start}, 3);
  EXPECT_EQ(read_file(path).find("secret"), std::string::npos);
  if (const std::string why = test::browser_missing(); !why.empty()) GTEST_SKIP() << why;

  const test::PageVisit page = test::visit_page(
      path, {kCounts, kTreeRows, flip("docs/"), kTreeRows, search_for("SHOT"), kSearchDone,
             kTreeRows, search_for(""), kSearchCleared, kBrokenRows, kLinks,
             "String(window.hacked)", "document.querySelectorAll('img').length"});
  ASSERT_EQ(page.steps.size(), 13u);
  // The figures the text report gives: its requests, its total, its error lines.
  const std::size_t total = std::stoul(text.out.substr(text.out.rfind("总计 ") + 7));
  EXPECT_EQ(page.steps[0], std::to_string(lines_starting(text.out, "[HTTP] 扫描: ")) + " " +
                               std::to_string(total) + " " +
                               std::to_string(lines_starting(text.out, "   └─ 错误：")));
  EXPECT_EQ(page.steps[0], "9 12 3");
  const std::string site_shown = "http://ann:***@" + host;
  const std::string js_error = "Unsupported URL scheme";
  // The first level: folders closed, but for the sites' roots.
  const std::string first_level = with_site(R"(1 SITE/ 11
2 @a&b "q".html
2 @docs/ 3
2 @HOSTILE HTTP 404 Not Found: SITE/HOSTILE
2 @grüße-1.html
2 @grüße-2.html
2 @logo.png 未请求
2 @missing.html HTTP 404 Not Found: SITE/missing.html
2 @😀a.png 未请求
2 @😀b.png 未请求
1 javascript://ann:***@)" + host + R"(/ 1
2 %0Awindow['hacked']=1 )" + js_error,
                                            site_shown);
  EXPECT_EQ(page.steps[1], first_level);
  EXPECT_EQ(page.steps[3],
            with_site(R"(1 SITE/ 11
2 @a&b "q".html
2 @docs/ 3
3 @guide.html
3 img/ 1)",
                      site_shown) +
                first_level.substr(first_level.find("\n2 @" + std::string(kHostile))));
  // The search ignores case, and opens the folders of what it found.
  EXPECT_EQ(page.steps[5], "找到 1 个地址");
  EXPECT_EQ(page.steps[6], with_site(R"(1 SITE/ 1 / 11
2 @docs/ 1 / 3
3 img/ 1 / 1
4 @shot.png 未请求)",
                                     site_shown));
  // Each failed address under the page that links it first.
  EXPECT_EQ(page.steps[9], with_site(R"(所在页面 @SITE/ 3
@SITE/HOSTILE HTTP 404 Not Found: SITE/HOSTILE
@SITE/missing.html HTTP 404 Not Found: SITE/missing.html
javascript://ann:***@)" + host + "/%0Awindow['hacked']=1 " +
                                         js_error,
                                     site_shown));
  // Links go to http and https alone, with the user name but no password.
  for (const char* href :
       {"http://ann@SITE/", "http://ann@SITE/docs/", "http://ann@SITE/HOSTILE"}) {
    EXPECT_NE(page.steps[10].find(with_site(href, host) + "\n"), std::string::npos) << href;
  }
  EXPECT_EQ(page.steps[10].find("javascript:"), std::string::npos) << page.steps[10];
  EXPECT_EQ(page.steps[10].find("***"), std::string::npos) << page.steps[10];
  // Nothing from outside ran, became an element or was fetched.
  EXPECT_EQ(page.steps[11], "undefined");
  EXPECT_EQ(page.steps[12], "0");
  EXPECT_EQ(page.problems, std::vector<std::string>{});
  EXPECT_EQ(page.requests, std::vector<std::string>{"file://" + path});
}

TEST(CliHtml, AnFtpReportShowsTheDirectoriesTheirFilesAndTheListingsThatFailed) {
  // /pub/data cannot be listed; a name holds an escape sequence.
  test::ScriptedFtpServer server(test::FtpScript{
      .listings = {
          {"/", test::listing_of(test::dir_line("pub") + test::file_line("readme.txt"))},
          {"/pub", test::listing_of(test::dir_line("data") + test::file_line("a\x1b[31mb.txt") +
                                    test::file_line("c.txt"))}}});
  const std::string path =
      html_report("ftp", {"--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"}, 3);
  if (const std::string why = test::browser_missing(); !why.empty()) GTEST_SKIP() << why;
  const test::PageVisit page =
      test::visit_page(path, {kCounts, kTreeRows, flip("pub/"), kTreeRows, kBrokenRows, kLinks});
  ASSERT_EQ(page.steps.size(), 6u);
  EXPECT_EQ(page.steps[0], "3 3 1");  // listings, files, the listing that failed
  EXPECT_EQ(page.steps[1], "1 ftp://127.0.0.1/ 3\n2 pub/ 2\n2 @readme.txt");
  EXPECT_EQ(page.steps[3],
            "1 ftp://127.0.0.1/ 3\n2 pub/ 2\n3 @a\uFFFD[31mb.txt\n3 @c.txt\n2 @readme.txt");
  EXPECT_EQ(page.steps[4],
            "上级目录 @ftp://127.0.0.1/pub 1\n"
            "@ftp://127.0.0.1/pub/data 550 Failed to open directory.");
  EXPECT_NE(page.steps[5].find("ftp://127.0.0.1/pub/a%EF%BF%BD%5B31mb.txt\n"), std::string::npos)
      << page.steps[5];
  EXPECT_EQ(page.problems, std::vector<std::string>{});
}

TEST(CliHtml, ACrawlCutShortStillWritesAWholeReportThatSaysWhy) {
  struct Case {
    const char* name;
    bool by_signal;  // else by the state budget
    std::string state;
    std::string counts;
    std::string first_rows;  // of the tree
  } cases[] = {
      {"Ctrl-C", true, "扫描已中断（收到 SIGINT）：下面是中断前找到的内容。", "2 3 0",
       "1 SITE/ 3\n2 @a.html\n2 @b.html 未请求\n2 @c.css 未请求"},
      {"state budget", false, "扫描数据已达上限，没有再跟随新的页面或目录：下面是此前找到的内容。",
       "2 20000 2", "1 SITE/ 20,000\n2 @100000" + std::string(87, 'x') + " HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Site site;
    if (c.by_signal) {
      // "/" links a.html, which links b.html and c.css; b.html is never answered.
      site.routes["/"] = test::page("<a href=/a.html>");
      site.routes["/a.html"] = test::page("<a href=/b.html><link href=/c.css>");
      site.routes["/b.html"] = [](const test::HttpRequest&, test::HttpConnection& connection) {
        connection.pause(30s);
      };
    } else {
      // 20,000 pages of 100 bytes: over a budget of 1 MiB.
      std::string links;
      for (int i = 0; i < 20'000; ++i) {
        links += "<a href=/" + std::to_string(100'000 + i) + std::string(87, 'x') + ">";
      }
      site.routes["/"] = test::page(links);
    }
    site.serve();
    const std::string path =
        ::testing::TempDir() + "quorvel-html-" + std::to_string(::getpid()) + "-cut.html";
    std::ofstream(path).close();
    std::vector<std::string> argv{QUORVEL_SCAN_BINARY, "--format", "html", site.base() + "/"};
    if (!c.by_signal) argv.insert(argv.begin() + 1, {"--max-state", "1"});
    test::ChildProcess scan(argv, path);
    if (c.by_signal) {
      ASSERT_TRUE(test::eventually([&] {
        const std::vector<std::string> targets = site.targets();
        return !targets.empty() && targets.back() == "/b.html";
      }));
      scan.send_signal(SIGINT);
    }
    const test::ProcessResult r = scan.finish(60s);
    EXPECT_EQ(r.signal, c.by_signal ? SIGINT : 0) << r.err;
    if (!c.by_signal) {
      EXPECT_EQ(r.exit_code, 3) << r.err;
    }
    const std::string html = read_file(path);
    EXPECT_TRUE(html.ends_with("</script>\n</body>\n</html>\n"))
        << html.substr(html.size() - std::min<std::size_t>(html.size(), 200));
    if (const std::string why = test::browser_missing(); !why.empty()) GTEST_SKIP() << why;
    const test::PageVisit page = test::visit_page(path, {kState, kCounts, kTreeRows});
    ASSERT_EQ(page.steps.size(), 3u);
    EXPECT_EQ(page.steps[0], c.state);
    EXPECT_EQ(page.steps[1], c.counts);
    EXPECT_TRUE(page.steps[2].starts_with(with_site(c.first_rows, site.base()))) << page.steps[2];
    EXPECT_EQ(page.problems, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvel

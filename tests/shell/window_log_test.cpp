// The output log as a worker writes to it: the text arrives whole and in order, and a
// scroll to the end shows the end of the text as it was when asked for, however the
// worker's operations happen to be batched.
#include "shell/window_log.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/scan_state.h"
#include "http_scan/crawl.h"
#include "shell/main_window.h"
#include "shell/ui_thread.h"
#include "support/report.h"
#include "support/string_log.h"
#include "tests/shell/window_fixture.h"

namespace quorvel {
namespace {

using test::pump_until;
using test::WindowFixture;

std::string line(int i) {
  return "行 " + std::to_string(i) + " ✓\n";
}

bool line_in_view(int i) {
  const QTextCursor found = output_box->document()->find(QString::fromStdString(line(i)).trimmed());
  return !found.isNull() && output_box->viewport()->rect().contains(output_box->cursorRect(found));
}

class WindowLogTest : public ::testing::Test, public WindowFixture {
 protected:
  // Writes the segments' lines from a worker thread, numbered on, with a scroll to the
  // end after every segment but the last; returns once the log holds them.
  void write(const std::vector<int>& segments) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      WindowLog log;
      int n = 0;
      for (std::size_t s = 0; s < segments.size(); ++s) {
        for (int i = 0; i < segments[s]; ++i) log.append(line(n++));
        if (s + 1 < segments.size()) log.scroll_to_end();
      }
      run_on_ui_thread([] {});  // the queued text is in place once this has run
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    QCoreApplication::processEvents();
  }
};

TEST_F(WindowLogTest, ShowsTheEndAsItWasAtTheLastScrollAndNeverMovesOnAppend) {
  const struct {
    std::vector<int> segments;
    int last_in_view;  // -1: the view stays at the top
  } cases[] = {
      {{300}, -1},              // no scroll
      {{200, 300}, 199},        // later lines do not move the view
      {{100, 100, 300}, 199},   // the last scroll counts
      {{3000, 5000, 0}, 7999},  // more lines than one batch holds
      {{50, 0}, 49},            // nothing after the scroll
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_in_view);
    clear_log();
    write(c.segments);

    std::string expected;
    int total = 0;
    for (int count : c.segments) {
      for (int i = 0; i < count; ++i) expected += line(total++);
    }
    EXPECT_EQ(output_box->toPlainText().toStdString(), expected);
    if (c.last_in_view < 0) {
      EXPECT_EQ(output_box->verticalScrollBar()->value(), 0);
      EXPECT_TRUE(line_in_view(0));
      continue;
    }
    EXPECT_TRUE(line_in_view(c.last_in_view)) << c.last_in_view;
    // The end as it was includes the empty line after the last newline, which the next
    // line fills; the one after that lies below the view.
    if (c.last_in_view + 2 < total) {
      EXPECT_FALSE(line_in_view(c.last_in_view + 2));
    }
  }
}

// Pages that link two longer addresses of themselves: the site never ends.
class EndlessSource : public PageSource {
 public:
  int fetches = 0;
  FetchResult fetch(const std::string&) override {
    ++fetches;
    return {true, R"(<a href="x/"></a><a href="y/"></a>)", "text/html", "", "", ""};
  }
};

TEST_F(WindowLogTest, TheWindowsTextCountsIntoTheScanStateBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  const std::string start = "http://site.example/";
  // A log that keeps nothing: the scan state alone fills the budget.
  EndlessSource alone;
  test::StringLog text_log;
  clear_scan_state();
  run_http_scan(start, text_log, alone, kBudget);

  clear_log();
  EndlessSource windowed;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    clear_scan_state();
    WindowLog log;
    run_http_scan(start, log, windowed, kBudget);
    run_on_ui_thread([] {});  // the queued text is in place once this has run
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  const std::string text = output_box->toPlainText().toStdString();
  const std::string budget_line = test::state_limit("262144 字节") + "\n";
  const std::size_t at = text.find(budget_line);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 3000);
  EXPECT_EQ(text.find(budget_line, at + 1), std::string::npos);
  EXPECT_TRUE(text.substr(at + budget_line.size()).starts_with("\n=== HTTP 结果 ===\n"));
  EXPECT_TRUE(text.ends_with(" 项\n"));
  // The window's text, some times the bytes of the addresses, took its share: here
  // about half the budget.
  EXPECT_NE(text_log.text.find(budget_line), std::string::npos);
  EXPECT_LT(4 * windowed.fetches, 3 * alone.fetches);
}

}  // namespace
}  // namespace quorvel

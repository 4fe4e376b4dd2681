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

#include "shell/main_window.h"
#include "shell/ui_thread.h"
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

}  // namespace
}  // namespace quorvel

// The scan job through the real window: the start button, the progress window, the
// error box, the worker's window operations and the one-job-at-a-time rule, against a
// local HTTP server.
#include "shell/scan_job.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/scan_state.h"
#include "shell/main_window.h"
#include "support/http_server.h"
#include "support/report.h"
#include "tests/shell/window_fixture.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::http_error;
using test::http_scanning;
using test::HttpConnection;
using test::HttpRequest;
using test::LocalHttpServer;
using test::pump_until;
using test::WindowFixture;

// The open progress window, if any.
QWidget* progress_window() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->windowTitle() == QString::fromUtf8("扫描中")) return window;
  }
  return nullptr;
}

// Counts events in one sequence across threads, so that tests can tell which of two
// things came first without timing anything.
std::atomic<int> sequence{0};

// Notes when the progress window's label is first painted.
class PaintWatcher : public QObject {
 public:
  std::atomic<int> first_paint{0};
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The receiver first: the window's bridge posts events from its worker through Qt's
    // queue, whose order ThreadSanitizer cannot see; a label's events are the UI thread's.
    auto* label = qobject_cast<QLabel*>(watched);
    if (label && event->type() == QEvent::Paint && first_paint == 0 &&
        label->window()->windowTitle() == QString::fromUtf8("扫描中")) {
      first_paint = ++sequence;
    }
    return false;
  }
};

// A small site: "/" links to page "/a" and image "/b.png"; "/a" answers only when the
// test opens the gate, so the test can look at the window in the middle of a scan.
class ScanJobTest : public ::testing::Test, public WindowFixture {
 protected:
  ScanJobTest()
      : server([this](const HttpRequest& request, HttpConnection& c) {
          if (request.target == "/") {
            first_request = ++sequence;
            reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                  "<a href=\"/a\">a</a><img src=\"/b.png\">");
          } else if (request.target == "/a") {
            for (int i = 0; i < 2000 && !gate_open; ++i) c.pause(5ms);
            reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "<p>no links</p>");
          } else {
            reply(c, 404, "Not Found", {}, "");
          }
        }) {}
  ~ScanJobTest() override { gate_open = true; }

  QPushButton* button() const { return window.findChild<QPushButton*>(); }
  std::string log_text() const { return output_box->toPlainText().toStdString(); }
  bool log_contains(const std::string& text) const {
    return log_text().find(text) != std::string::npos;
  }
  void press() { QTest::mouseClick(button(), Qt::LeftButton); }

  std::atomic<bool> gate_open{false};
  std::atomic<int> first_request{0};
  LocalHttpServer server;
  const std::string base = server.base_url();
};

TEST_F(ScanJobTest, ScansWhileTheWindowRunsAndShowsTheProgressWindowUntilTheEnd) {
  PaintWatcher watcher;
  qApp->installEventFilter(&watcher);
  entry->setText(QString::fromStdString(base + "/"));
  output_box->setPlainText("typed by the user");
  press();

  // The job waits on "/a": the log already shows the lines so far, and the progress
  // window stands open, drawn before the first request went out.
  ASSERT_TRUE(pump_until([&] { return server.requests().size() == 2; }));
  ASSERT_TRUE(pump_until([&] { return log_contains("[HTTP] 扫描: " + base + "/a\n"); }));
  EXPECT_TRUE(scan_running());
  EXPECT_EQ(log_text(),
            "开始扫描: " + base + "/\n\n[HTTP] 扫描: " + base + "/\n[HTTP] 扫描: " + base + "/a\n");
  QPointer<QWidget> progress = progress_window();
  ASSERT_TRUE(progress);
  EXPECT_GT(watcher.first_paint.load(), 0);
  EXPECT_LT(watcher.first_paint.load(), first_request.load());
  qApp->removeEventFilter(&watcher);

  EXPECT_EQ(progress->size(), QSize(260, 100));
  EXPECT_EQ(progress->minimumSize(), QSize(260, 100));
  EXPECT_EQ(progress->maximumSize(), QSize(260, 100));
  EXPECT_EQ(progress->parentWidget(), &window);
  EXPECT_TRUE(progress->isWindow());
  EXPECT_EQ(progress->windowModality(), Qt::NonModal);
  EXPECT_FALSE(progress->windowFlags() & Qt::WindowStaysOnTopHint);
  const QList<QWidget*> parts = progress->findChildren<QWidget*>();
  ASSERT_EQ(parts.size(), 1);
  auto* label = qobject_cast<QLabel*>(parts[0]);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QString::fromUtf8("正在扫描，请稍候…"));
  EXPECT_EQ(label->font().family(), "Microsoft YaHei");
  EXPECT_EQ(label->font().pointSize(), 11);
  EXPECT_EQ(label->y(), 20);
  EXPECT_EQ(label->x(), (260 - label->width()) / 2);
  EXPECT_LE(label->geometry().bottom() + 1 + 20, 100);

  // The main window stays usable, and a second press starts no second job.
  entry->setText("edited after the job read it");
  press();
  QCoreApplication::processEvents();

  gate_open = true;
  ASSERT_TRUE(pump_until([] { return !scan_running(); }));
  EXPECT_EQ(log_text(), "开始扫描: " + base + "/\n\n[HTTP] 扫描: " + base +
                            "/\n[HTTP] 扫描: " + base + "/a\n\n=== HTTP 结果 ===\n" + base +
                            "/a\n" + base + "/b.png\n\n总计 2 项\n");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(entry->text(), "edited after the job read it");
  EXPECT_TRUE(pump_until([&] { return progress.isNull(); }));
  EXPECT_EQ(progress_window(), nullptr);
}

TEST_F(ScanJobTest, ClosingTheProgressWindowByHandChangesNothingElse) {
  entry->setText(QString::fromStdString(base + "/"));
  press();
  ASSERT_TRUE(pump_until([&] { return server.requests().size() == 2 && progress_window(); }));
  progress_window()->close();
  gate_open = true;
  ASSERT_TRUE(pump_until([] { return !scan_running(); }));
  EXPECT_TRUE(log_contains("\n总计 2 项\n"));

  // The next press starts a new job in the ordinary way.
  press();
  EXPECT_TRUE(scan_running());
  ASSERT_TRUE(pump_until([] { return !scan_running(); }));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ScanJobTest, RefusesABlankAddressWithTheErrorBoxAfterEmptyingTheLog) {
  for (const char* blank : {"", "   ", "\t\u3000\u3000 \u3000"}) {
    SCOPED_TRACE(blank);
    output_box->setPlainText("the previous report");
    visited.insert("left over");
    ftp_files.push_back("left over");
    entry->setText(QString::fromUtf8(blank));

    // Looks at the box while it is open, then presses its OK button.
    struct Seen {
      QString title, text, button;
      QMessageBox::Icon icon = QMessageBox::NoIcon;
      int buttons = 0;
      bool modal = false, over_main_window = false, log_empty = false, progress_open = false;
    };
    std::optional<Seen> seen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || seen) return;
      seen = Seen{box->windowTitle(),
                  box->text(),
                  box->button(QMessageBox::Ok)->text(),
                  box->icon(),
                  static_cast<int>(box->buttons().size()),
                  box->isModal(),
                  box->parentWidget() == &window,
                  output_box->toPlainText().isEmpty(),
                  progress_window() != nullptr};
      box->button(QMessageBox::Ok)->click();
    });
    watch.start(10);
    press();
    ASSERT_TRUE(pump_until([] { return !scan_running(); }));
    watch.stop();

    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->title, QString::fromUtf8("错误"));
    EXPECT_EQ(seen->text, QString::fromUtf8("请输入 URL！"));
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_EQ(seen->buttons, 1);
    EXPECT_EQ(seen->button, QString::fromUtf8("确定"));  // Qt's own text, in Chinese
    EXPECT_TRUE(seen->modal);
    EXPECT_TRUE(seen->over_main_window);
    EXPECT_TRUE(seen->log_empty);
    EXPECT_TRUE(seen->progress_open);
    EXPECT_TRUE(visited.empty());
    EXPECT_TRUE(ftp_files.empty());
    EXPECT_EQ(output_box->toPlainText(), QString());
    EXPECT_TRUE(pump_until([] { return progress_window() == nullptr; }));
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

TEST_F(ScanJobTest, HandsTheTrimmedAddressToItsStage) {
  gate_open = true;
  const struct {
    std::string typed, header;
  } cases[] = {
      {"\u3000 " + base + "/a \t\u3000", "开始扫描: " + base + "/a\n"},
      // No scheme: https is put in front; nothing listens on port 1, so it fails at once.
      {"127.0.0.1:1/a", "开始扫描: https://127.0.0.1:1/a\n\n" +
                            http_scanning("https://127.0.0.1:1/a") + "\n" + http_error("")},
  };
  for (const auto& c : cases) {
    entry->setText(QString::fromStdString(c.typed));
    press();
    ASSERT_TRUE(pump_until([] { return !scan_running(); }));
    EXPECT_EQ(log_text().substr(0, c.header.size()), c.header) << c.typed;
  }
}

TEST(ScanJobLog, ControlCharactersFromTheSiteNeverReachTheLog) {
  // A line break and an escape sequence in links, and a C1 control sequence introducer in
  // a reason phrase (a raw ESC there is refused by the parser before any text is kept).
  LocalHttpServer site([](const HttpRequest& request, HttpConnection& c) {
    if (request.target == "/") {
      reply(c, 200, "OK", {{"Content-Type", "text/html"}},
            "<a href='a&#10;b.html'></a><img src='e&#27;[2J.png'>");
    } else {
      reply(c, 404, "Gone\u009b31m", {}, "");
    }
  });
  const std::string base = site.base_url();
  WindowFixture fixture;
  entry->setText(QString::fromStdString(base + "/"));
  QTest::mouseClick(fixture.window.findChild<QPushButton*>(), Qt::LeftButton);
  ASSERT_TRUE(pump_until([] { return !scan_running(); }));
  EXPECT_EQ(output_box->toPlainText().toStdString(),
            test::report(test::Stage::http, base + "/",
                         {http_scanning(base + "/"), http_scanning(base + "/ab.html"),
                          http_error("HTTP 404 Gone\ufffd31m: " + base + "/ab.html")},
                         {base + "/ab.html", base + "/e%1B[2J.png"}));
}

TEST(ScanJobView, FollowsTheCrawlsScrollToEndButNotTheResultLines) {
  // 40 pages give more progress lines than the log shows; 150 images then give a long
  // result section after the last scroll to end.
  LocalHttpServer site([](const HttpRequest& request, HttpConnection& c) {
    std::string body;
    if (request.target == "/") {
      for (int i = 0; i < 40; ++i) body += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
      for (int i = 0; i < 150; ++i) body += "<img src=\"/i" + std::to_string(i) + ".png\">";
    }
    reply(c, 200, "OK", {{"Content-Type", "text/html"}}, body);
  });
  WindowFixture fixture;
  entry->setText(QString::fromStdString(site.base_url() + "/"));
  QTest::mouseClick(fixture.window.findChild<QPushButton*>(), Qt::LeftButton);
  ASSERT_TRUE(pump_until([] { return !scan_running(); }));
  QCoreApplication::processEvents();

  const QScrollBar* bar = output_box->verticalScrollBar();
  EXPECT_GT(bar->value(), 0);
  EXPECT_LT(bar->value(), bar->maximum());
  const QString last_progress = QString::fromStdString("[HTTP] 扫描: " + site.base_url() + "/p39");
  const QTextCursor found = output_box->document()->find(last_progress);
  ASSERT_FALSE(found.isNull());
  EXPECT_TRUE(output_box->viewport()->rect().contains(output_box->cursorRect(found)));
}

}  // namespace
}  // namespace quorvel

// The quorvel program itself under Xvfb, driven the way a user drives it (keys through
// xdotool, the close box through WM_DELETE_WINDOW): ending at once when its window is
// closed in the middle of a scan, and a screenshot after a finished scan.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>
#include <atomic>
#include <chrono>
#include <string>

#include "support/http_server.h"
#include "tests/shell/pump.h"
#include "tests/shell/x11_close.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Runs xdotool; returns its output, or "" when it failed or took longer than `limit`.
QString xdotool(const QStringList& args, int limit_ms = 10000) {
  QProcess p;
  p.start("xdotool", args);
  if (!p.waitForFinished(limit_ms)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// One run of the program, its window found on the display.
class Program {
 public:
  Program() {
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QUORVEL_BINARY, {});
    window = xdotool({"search", "--sync", "--onlyvisible", "--name", "Quorvel$"})
                 .section('\n', 0, 0)
                 .toULong();
  }
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
  }

  // Types the address into the entry and presses the start button, from the keyboard.
  void scan(const std::string& address) {
    const QString id = QString::number(window);
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "--window", id, "Tab"});
    if (!address.empty()) {
      xdotool({"type", "--window", id, "--delay", "0", QString::fromStdString(address)});
    }
    xdotool({"key", "--window", id, "Tab", "space"});
  }

  static bool window_open(const char* title) {
    return !xdotool({"search", "--onlyvisible", "--name", QString::fromUtf8(title)}, 3000)
                .isEmpty();
  }
  bool progress_window_open() const { return window_open("扫描中"); }

  QProcess process;
  unsigned long window = 0;
};

TEST(WindowProcess, EndsWithStatusZeroAtOnceWhenClosedDuringAScan) {
  // A server that takes the request and never answers: the worker waits on the network.
  std::atomic<bool> stop{false};
  LocalHttpServer server([&](const HttpRequest&, HttpConnection& c) {
    for (int i = 0; i < 3000 && !stop; ++i) c.pause(10ms);
  });
  // Close at different moments: while the job opens its progress window and empties
  // the log (the worker waiting for window operations), and once the request is out.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    Program program;
    ASSERT_NE(program.window, 0u);
    const std::size_t before = server.requests().size();
    program.scan(server.base_url() + "/");
    if (round % 2 == 0) {
      ASSERT_TRUE(pump_until([&] { return server.requests().size() > before; }, 10s));
      EXPECT_TRUE(program.progress_window_open());
    } else {
      QThread::msleep(QRandomGenerator::global()->bounded(20));
    }
    ASSERT_TRUE(close_x11_window(program.window));
    ASSERT_TRUE(program.process.waitForFinished(1000)) << "still running a second later";
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 0);
  }
  stop = true;
}

TEST(WindowProcess, EndsWithStatusZeroWhenClosedWhileTheErrorBoxIsOpen) {
  Program program;
  ASSERT_NE(program.window, 0u);
  program.scan("");
  ASSERT_TRUE(pump_until([] { return Program::window_open("^错误$"); }, 10s));
  ASSERT_TRUE(close_x11_window(program.window));
  ASSERT_TRUE(program.process.waitForFinished(1000)) << "still running a second later";
  EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process.exitCode(), 0);
}

TEST(WindowProcess, ScreenshotAfterAFinishedScan) {
  LocalHttpServer server([](const HttpRequest& request, HttpConnection& c) {
    if (request.target == "/") {
      std::string body = "<title>站点</title>";
      for (int i = 0; i < 30; ++i) {
        body += "<a href=\"/doc/page" + std::to_string(i) + "\">p</a><img src=\"/img/图" +
                std::to_string(i) + ".png\">";
      }
      reply(c, 200, "OK", {{"Content-Type", "text/html; charset=utf-8"}}, body);
    } else if (request.target == "/doc/page7") {
      reply(c, 404, "Not Found", {}, "");
    } else {
      reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "<a href=\"/\">home</a>");
    }
  });
  Program program;
  ASSERT_NE(program.window, 0u);
  program.scan(server.base_url() + "/");
  ASSERT_TRUE(pump_until([&] { return server.requests().size() == 31; }, 20s));
  ASSERT_TRUE(pump_until([&] { return !program.progress_window_open(); }, 10s));
  QThread::msleep(300);  // the last repaint

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(program.window).toImage();
  ASSERT_TRUE(shot.save(QUORVEL_SCREENSHOT));
  EXPECT_EQ(shot.size(), QSize(950, 780));
  // The start button's blue is there, and the log holds dark text on its light ground.
  int blue = 0, dark = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      blue += c == QColor("#3e8ef7");
      dark += y > 150 && c.lightness() < 80;
    }
  }
  EXPECT_GT(blue, 1000);
  EXPECT_GT(dark, 1000);

  ASSERT_TRUE(close_x11_window(program.window));
  ASSERT_TRUE(program.process.waitForFinished(1000));
  EXPECT_EQ(program.process.exitCode(), 0);
}

}  // namespace
}  // namespace quorvel::test

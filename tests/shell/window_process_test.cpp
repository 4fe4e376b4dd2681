// The quorvel program itself under Xvfb, driven the way a user drives it (keys through
// xdotool, the close box through WM_DELETE_WINDOW): ending at once when its window is
// closed in the middle of a scan, and a screenshot after a finished scan.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/run_process.h"
#include "tests/shell/pump.h"
#include "tests/shell/x11_close.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Runs xdotool; returns its output, or "" when it failed or took longer than `limit`.
std::string xdotool(const std::vector<std::string>& args, std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> argv = {QUORVEL_XDOTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv, limit);
  return r.exit_code == 0 ? r.out : "";
}

// One run of the program, its window found on the display. What the program writes goes
// to the test's own output; it is killed if a test ends before it does.
class Program {
 public:
  Program()
      : process({QUORVEL_BINARY}, ChildProcess::kParentsStream, ChildProcess::kParentsStream) {
    // The first window found; 0 when there is none.
    window = std::strtoul(
        xdotool({"search", "--sync", "--onlyvisible", "--name", "Quorvel$"}).c_str(), nullptr, 10);
  }

  // Types the address into the entry and presses the start button, from the keyboard.
  void scan(const std::string& address) {
    const std::string id = std::to_string(window);
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "--window", id, "Tab"});
    if (!address.empty()) xdotool({"type", "--window", id, "--delay", "0", address});
    xdotool({"key", "--window", id, "Tab", "space"});
  }

  static bool window_open(const char* title) {
    return !xdotool({"search", "--onlyvisible", "--name", title}, 3s).empty();
  }
  bool progress_window_open() const { return window_open("扫描中"); }

  // Its exit status once it has ended, which it does at once when its window is closed:
  // -1 when it was still running a second later (and then killed) or a signal ended it.
  int exit_status() { return process.finish(1s).exit_code; }

  ChildProcess process;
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
    ASSERT_EQ(program.exit_status(), 0);
  }
  stop = true;
}

TEST(WindowProcess, EndsWithStatusZeroWhenClosedWhileTheErrorBoxIsOpen) {
  Program program;
  ASSERT_NE(program.window, 0u);
  program.scan("");
  ASSERT_TRUE(pump_until([] { return Program::window_open("^错误$"); }, 10s));
  ASSERT_TRUE(close_x11_window(program.window));
  ASSERT_EQ(program.exit_status(), 0);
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
  ASSERT_EQ(program.exit_status(), 0);
}

}  // namespace
}  // namespace quorvel::test

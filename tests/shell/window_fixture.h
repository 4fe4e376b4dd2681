#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <functional>

#include "shell/main_window.h"
#include "shell/scan_job.h"

namespace quorvel::test {

// Handles window events until `done` holds or `limit` has passed; returns `done()`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(500);
  }
  return true;
}

// A freshly built main window, shown. Waits for a job left running to end first, and
// again at the end, so that no worker outlives its window.
class WindowFixture {
 public:
  WindowFixture() {
    pump_until([] { return !scan_running(); });
    build_main_ui(window);
    window.show();
    pump_until([this] { return window.isVisible(); });
  }
  ~WindowFixture() {
    pump_until([] { return !scan_running(); });
  }

  QWidget window;
};

}  // namespace quorvel::test

#pragma once

#include <QWidget>

#include "shell/main_window.h"
#include "shell/scan_job.h"
#include "tests/shell/pump.h"

namespace quorvel::test {

// A freshly built main window whose start button starts a scan job, shown. Waits for a
// job left running to end first, and again at the end, so that no worker outlives its
// window.
class WindowFixture {
 public:
  WindowFixture() {
    pump_until([] { return !scan_running(); });
    build_main_ui(window, start_scan);
    window.show();
    pump_until([this] { return window.isVisible(); });
  }
  ~WindowFixture() {
    pump_until([] { return !scan_running(); });
  }

  QWidget window;
};

}  // namespace quorvel::test

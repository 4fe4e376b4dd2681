#include "shell/scan_job.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "common/scan_state.h"
#include "scan/dispatch.h"
#include "shell/main_window.h"
#include "shell/ui_thread.h"
#include "shell/window_log.h"

namespace quorvel {
namespace {

// Set by start_scan, cleared by the job as its last act: one job at a time, since the
// scan state and the output log exist once and carry no lock.
std::atomic<bool> job_running{false};

// Gives the window system up to this long to put a new window on screen.
constexpr int kExposeWaitMs = 500;

// Handles pending window events until `window` is on screen, then paints it at once,
// so that it shows before the job goes on.
void draw_now(const QPointer<QWidget>& window) {
  QElapsedTimer waited;
  waited.start();
  QCoreApplication::processEvents();
  while (window && window->windowHandle() && !window->windowHandle()->isExposed() &&
         waited.elapsed() < kExposeWaitMs) {
    QThread::msleep(2);
    QCoreApplication::processEvents();
  }
  if (window) window->repaint();
  QCoreApplication::processEvents();
}

// The progress window: its own top-level window beside the main window, belonging to
// it so that it closes with it, not modal. It deletes itself when closed, by the job
// or by hand.
QPointer<QWidget> open_progress_window() {
  auto* progress = new QWidget(entry->window(), Qt::Window);
  progress->setAttribute(Qt::WA_DeleteOnClose);
  progress->setWindowTitle(QStringLiteral("扫描中"));
  progress->setFixedSize(260, 100);
  auto* label = new QLabel(QStringLiteral("正在扫描，请稍候…"), progress);
  label->setFont(interface_font(11));
  label->adjustSize();
  label->move((progress->width() - label->width()) / 2, 20);
  progress->show();
  QPointer<QWidget> guarded(progress);
  draw_now(guarded);
  return guarded;
}

void show_error_box() {
  QMessageBox::critical(entry->window(), QStringLiteral("错误"), QStringLiteral("请输入 URL！"));
}

}  // namespace

void do_scan() {
  QPointer<QWidget> progress;  // read and written on the UI thread only
  try {
    run_on_ui_thread([&] { progress = open_progress_window(); });
    clear_scan_state();
    run_on_ui_thread(clear_log);
    const std::string address = on_ui_thread([] { return entry->text().toStdString(); });
    WindowLog log;
    if (dispatch_scan(address, log, ScanOptions{}) == Dispatch::no_address) {
      run_on_ui_thread(show_error_box);
    }
  } catch (...) {
    // Whatever escaped ends the job here: the log keeps what was written, and no line
    // or box reports it.
  }
  try {
    // Waited for, so the log's queued text is in place before the job counts as ended.
    run_on_ui_thread([&] {
      if (progress) progress->close();
    });
  } catch (...) {
  }
  job_running = false;
}

void start_scan() {
  if (job_running.exchange(true)) return;
  try {
    std::thread(do_scan).detach();
  } catch (const std::system_error&) {
    job_running = false;  // no worker, no job
  }
}

bool scan_running() {
  return job_running;
}

}  // namespace quorvel

#include "shell/scan_job.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "scan/dispatch.h"
#include "common/output_log.h"
#include "common/scan_state.h"
#include "shell/main_window.h"

namespace quorvel {
namespace {

// Set by start_scan, cleared by the job as its last act: one job at a time, since the
// scan state and the output log exist once and carry no lock.
std::atomic<bool> job_running{false};

// The UI-thread bridge. A worker hands its operation over through `pending` and waits
// for it. The UI thread serves operations in sessions: once woken by a posted event it
// takes operations as they come, spinning briefly between them, and goes back to the
// event loop when none has come for a moment or its time slice is used up. A scan's
// thousands of lines then cost a hand-over between two cores each, not a trip through
// the event loop and two sleeping threads.
struct Request {
  const std::function<void()>& op;
  std::exception_ptr failure;
  // 0: waiting; 1: done, the worker may be woken; 2: the UI thread has let go of it.
  std::atomic<int> state{0};
};

std::atomic<Request*> pending{nullptr};
std::atomic<bool> ui_listening{false};  // a session is taking requests
std::atomic<bool> wake_posted{false};   // a session is queued in the event loop
// A session that has had no request for a moment sleeps here until one comes.
std::mutex wake_mutex;
std::condition_variable wake_ui;
std::atomic<bool> ui_sleeping{false};

using Clock = std::chrono::steady_clock;
// How long a session waits for the next request before it returns to the event loop
// (spinning at first, then asleep), and how long it may keep the event loop waiting in
// all. A crawl's next line comes after a page's fetch; waiting a little for it saves a
// trip through the event loop, and a repaint (about a millisecond), for every page. The
// spin is kept short: while it lasts, the worker and the site share the other core.
constexpr auto kSessionSpin = std::chrono::microseconds(20);
constexpr auto kSessionIdle = std::chrono::milliseconds(3);
constexpr auto kSessionSlice = std::chrono::milliseconds(5);
// How long a worker spins for its answer before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Appended text that a session has taken but not yet put into the output log: inserting
// thousands of lines at once costs a fraction of inserting them one by one. A scroll to
// the end is kept the same way, as the length of that text when it was asked for: the
// view then shows the end of the text as it was, and lines appended later do not move
// it. UI thread only; both are carried out before the event loop runs again, so nobody
// sees the gap.
QString unflushed;
int unflushed_lines = 0;
qsizetype scroll_at = -1;  // none asked for
constexpr int kFlushLines = 2000;

void flush_log() {
  if (scroll_at >= 0) {
    if (scroll_at > 0) append_to_log(unflushed.first(scroll_at));
    scroll_log_to_end();
    unflushed.remove(0, scroll_at);
    scroll_at = -1;
  }
  if (!unflushed.isEmpty()) append_to_log(unflushed);
  unflushed.clear();
  unflushed_lines = 0;
}

void batch_clear() {
  unflushed.clear();
  unflushed_lines = 0;
  scroll_at = -1;
  clear_log();
}

void batch_append(const QString& text) {
  unflushed += text;
  unflushed_lines += static_cast<int>(text.count(QLatin1Char('\n')));
}

void batch_scroll_to_end() {
  scroll_at = unflushed.size();
}

void post_session();

// Runs one request on the UI thread and lets its worker go on.
void serve(Request& request) {
  try {
    request.op();
  } catch (...) {
    request.failure = std::current_exception();
  }
  request.state.store(1);
  request.state.notify_one();
  request.state.store(2);  // the last touch: the worker may now return
}

// Sleeps until a request is pending or `deadline` has passed.
void sleep_for_request(Clock::time_point deadline) {
  std::unique_lock lock(wake_mutex);
  ui_sleeping = true;
  wake_ui.wait_until(lock, deadline, [] { return pending.load() != nullptr; });
  ui_sleeping = false;
}

void run_session() {
  wake_posted = false;
  ui_listening = true;
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (;;) {
    if (Request* request = pending.exchange(nullptr)) {
      serve(*request);
      // Inserting a batch of lines takes a few milliseconds; the worker, already let
      // go, prepares its next lines meanwhile.
      if (unflushed_lines >= kFlushLines) flush_log();
      last = Clock::now();
      if (last - start > kSessionSlice) break;
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now - last > kSessionIdle || now - start > kSessionSlice) break;
    if (now - last < kSessionSpin) {
      cpu_relax();
    } else {
      sleep_for_request(std::min(last + kSessionIdle, start + kSessionSlice));
    }
  }
  ui_listening = false;
  flush_log();
  // A worker that saw us listening posted no wake-up; serve it in a later session,
  // after the events that have waited meanwhile.
  if (pending.load() != nullptr && !wake_posted.exchange(true)) post_session();
}

void post_session() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &run_session, Qt::QueuedConnection);
}

// The output log as the stages see it: each operation carried out on the UI thread
// while the worker waits. The text is converted here, on the worker, so the UI thread
// does no more than take it.
class WindowLog : public OutputLog {
 public:
  void append(std::string_view text) override {
    const QString converted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    run_on_ui_thread([&] { batch_append(converted); });
  }
  void scroll_to_end() override { run_on_ui_thread(batch_scroll_to_end); }
};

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
  auto* loading = new QWidget(entry->window(), Qt::Window);
  loading->setAttribute(Qt::WA_DeleteOnClose);
  loading->setWindowTitle(QStringLiteral("扫描中"));
  loading->setFixedSize(260, 100);
  auto* label = new QLabel(QStringLiteral("正在扫描，请稍候…"), loading);
  label->setFont(interface_font(11));
  label->adjustSize();
  label->move((loading->width() - label->width()) / 2, 20);
  loading->show();
  QPointer<QWidget> guarded(loading);
  draw_now(guarded);
  return guarded;
}

void show_error_box() {
  QMessageBox::critical(entry->window(), QStringLiteral("错误"), QStringLiteral("请输入 URL！"));
}

}  // namespace

void run_on_ui_thread(const std::function<void()>& op) {
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
    op();
    return;
  }
  Request request{op, {}, {}};
  // One slot: a second worker (there is none outside tests) waits its turn.
  for (Request* expected = nullptr; !pending.compare_exchange_weak(expected, &request);
       expected = nullptr) {
    std::this_thread::yield();
  }
  if (ui_sleeping.load()) {
    std::lock_guard lock(wake_mutex);
    wake_ui.notify_one();
  } else if (!ui_listening.load() && !wake_posted.exchange(true)) {
    post_session();
  }

  const Clock::time_point spin_until = Clock::now() + kWorkerSpin;
  while (request.state.load() == 0 && Clock::now() < spin_until) cpu_relax();
  request.state.wait(0);
  while (request.state.load() != 2) cpu_relax();
  if (request.failure) std::rethrow_exception(request.failure);
}

void do_scan() {
  QPointer<QWidget> loading;  // read and written on the UI thread only
  try {
    run_on_ui_thread([&] { loading = open_progress_window(); });
    clear_scan_state();
    run_on_ui_thread(batch_clear);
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
    run_on_ui_thread([&] {
      if (loading) loading->close();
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

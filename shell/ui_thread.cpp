// The hand-off of window operations from worker threads to the UI thread.
//
// Why this and not the plainest shape: that shape (the log's text in a mutex-guarded
// buffer with back-pressure at 64 Ki characters, flushed by one queued call whenever
// none is pending; waited operations as blocking queued calls that flush the text
// first) was built and timed against this one on bench/window_bench's row, 2,000 pages
// of 49 images (102,007 lines), five runs each, alternating builds, on 2026-12-15:
//   plain shape  window 0.969-1.256 s, median 1.193 s; longest UI block 12.8-13.6 ms
//   this one     window 0.892-0.987 s, median 0.971 s; longest UI block 13.3-16.1 ms
// (headless 0.44-0.53 s both). Both keep the order and the UI's 50 ms goal, but the
// plain shape is 23 % slower: with a flush per turn of the event loop the window
// repaints after every small batch, while the batching gap below lets a batch grow for
// up to 10 ms. So this hand-off stays.
//
// Shared state: the fields of `Shared` below and the Waiter of each waiting worker. All of
// it is read and written only with `Shared::mutex` held; there are no atomics. One
// condition variable, `changed`, is notified whenever the UI thread has taken a batch
// (room in the queue) or finished an operation that a worker waits for. The UI thread
// also keeps fields of its own in `Waker`, which no other thread touches. All of it is
// built on the UI thread when the application object is created, before any worker.
//
// A worker hands over an operation:
//   W1  lock.
//   W2  a posted op, if the queue has no room for its weight: count itself in
//       `blocked`, hurry (below), wait on `changed` until there is room, uncount.
//   W3  append the entry to `queue`; add its weight to `queued_weight`. A waited op
//       counts its worker in `blocked`.
//   W4  if `wake_posted` is false, set it and allocate a wake-up event; else, for a
//       waited op, hurry.
//   W5  unlock, then post the wake-up event if one was allocated.
//   W6  a waited op only: lock, wait on `changed` until its Waiter is done, uncount,
//       unlock; rethrow the Waiter's failure, if any.
// To hurry: if `deferred` is set, clear it and allocate a wake-up event, to be posted
// once the lock is released (W2 releases it for that and locks again before waiting).
//
// The UI thread, on each wake-up event and when its timer fires:
//   U0  if a batch is running, return (an op's own event loop, such as the error box's,
//       can deliver a stale wake-up; U3 looks at the queue anyway). Lock. If the queue
//       is empty, clear `wake_posted` and `deferred` and return. If no worker is blocked
//       and the last batch began less than kBatchGap ago, set `deferred`, unlock, start
//       the timer for the rest of the gap and return. Else clear `deferred`, stop the
//       timer and go on.
//   U1  move the whole queue into a local batch, set `queued_weight` to 0; unlock;
//       notify `changed` (room).
//   U2  run the batch in order, without the lock. A posted op's finishing step runs
//       before the next entry with another finishing step (a waited op has none) and
//       after the last entry. After a waited op: lock, store its failure and set its
//       Waiter done, unlock, notify `changed`.
//   U3  lock; if the queue is empty, clear `wake_posted`, else allocate a wake-up event;
//       unlock, then post that event. The next batch thus comes after the events that
//       arrived meanwhile (repaints, input).
//
// Why the gap: each batch that changes the log costs a repaint of about a millisecond
// once the event loop runs. A crawl writes a line per page, thousands of pages a second;
// a batch per page would spend the UI thread's time, and the core the crawl needs, on
// repaints nobody can tell apart. So text that nobody waits for is taken at most every
// kBatchGap, which is too short to see; a worker that is blocked, on a waited op or on
// a full queue, is served at once.
//
// Memory order: a mutex unlock releases and the next lock acquires, so everything a thread
// wrote before unlocking is visible to whoever locks after it. The op and the data it
// captured, written before W5, are therefore visible to the UI thread after U1; whatever
// the op wrote on the UI thread (its result, its failure), before U2's unlock, is visible
// to the worker once W6 sees the Waiter done. The event orders nothing: it carries no
// data and only wakes the UI thread, which then takes the lock. It is allocated under the
// lock so that the allocation is also ordered before Qt frees the event on the UI thread;
// Qt's own locking is invisible to ThreadSanitizer. (An application-wide event filter
// sees the event before U0 takes the lock; to ThreadSanitizer, its reading the event
// then looks unordered, though Qt's event queue orders it.)
//
// Why no entry is forgotten: `wake_posted` is set in the same locked step that appends
// (W3-W4) and cleared only in a locked step that finds the queue empty (U0, U3). While it
// is set, a wake-up event is posted or about to be, or the timer runs (`deferred`), or a
// batch is running that will look at the queue again in U3. A blocked worker is served
// without waiting for the timer: U0 does not defer while `blocked` is non-zero, and a
// worker that blocks while `deferred` is set posts a wake-up of its own. A wake-up that
// comes after its work was done finds the queue empty, or sees it again: harmless.
//
// Order: entries run in the order of their W3 steps, which the lock puts in one sequence;
// for one worker that is the order it issued them. No batch starts inside another (U0),
// so an op that runs an event loop of its own cannot be overtaken by later entries.
//
// Bounds: a batch holds at most kUiQueueLimit of posted weight (plus one op that is
// alone bigger) and one waited op per worker, so the UI thread returns to its event loop
// after a bounded amount of work; a worker holds at most that much in the queue.
//
// After the event loop has ended, no wake-up is served: a worker waits in W2 or W6 for
// ever, which is fine, as the program then ends without waiting for it.
#include "shell/ui_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// The least time between the starts of two batches while no worker is blocked.
constexpr auto kBatchGap = std::chrono::milliseconds(10);

// A waiting worker's slot, on its stack.
struct Waiter {
  bool done = false;
  std::exception_ptr failure;
};

struct Entry {
  std::function<void()> op;
  std::size_t weight = 0;      // a posted op's share of kUiQueueLimit
  void (*finish)() = nullptr;  // a posted op's finishing step
  Waiter* waiter = nullptr;    // set for a waited op
};

// The UI thread's side: receives the wake-ups and runs the batches (U0 to U3). Lives on
// the UI thread; its fields are that thread's own.
class Waker : public QObject {
 public:
  Waker();
  void wake_up();

 protected:
  void customEvent(QEvent*) override { wake_up(); }

 private:
  void run_batch();

  bool running_ = false;
  Clock::time_point last_start_;
  QTimer later_{this};
};

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> queue;
  std::size_t queued_weight = 0;
  bool wake_posted = false;
  bool deferred = false;  // the UI thread waits for its timer
  int blocked = 0;        // workers waiting in W2 or W6
  Waker waker;            // only its address is used off the UI thread
};

Shared& shared_state() {
  static Shared instance;
  return instance;
}

// Built on the UI thread as the application object is created, before any worker can
// exist: the Waker then lives on the UI thread, and every worker sees the state whole.
void build_shared_state() {
  shared_state();
}
Q_COREAPP_STARTUP_FUNCTION(build_shared_state)

bool on_ui_thread_now() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

QEvent* new_wake_up() {
  return new QEvent(QEvent::User);
}

// Hurry, with the lock held: a wake-up to post, or null.
QEvent* hurry(Shared& shared) {
  if (!shared.deferred) return nullptr;
  shared.deferred = false;
  return new_wake_up();
}

void post(Shared& shared, QEvent* wake) {
  if (wake) QCoreApplication::postEvent(&shared.waker, wake);
}

// W3 to W5; `lock` holds the mutex and is released.
void hand_over(Shared& shared, std::unique_lock<std::mutex>& lock, Entry entry) {
  const bool waited = entry.waiter != nullptr;
  shared.queued_weight += entry.weight;
  shared.blocked += waited;
  shared.queue.push_back(std::move(entry));
  QEvent* wake = nullptr;
  if (!shared.wake_posted) {
    shared.wake_posted = true;
    wake = new_wake_up();
  } else if (waited) {
    wake = hurry(shared);
  }
  lock.unlock();
  post(shared, wake);
}

// A posted op and its finishing step have nobody to report to.
void run_dropping_failure(const std::function<void()>& op) {
  try {
    op();
  } catch (...) {
  }
}

void run_finish(void (*finish)()) {
  try {
    finish();
  } catch (...) {
  }
}

Waker::Waker() {
  later_.setSingleShot(true);
  QObject::connect(&later_, &QTimer::timeout, this, [this] { wake_up(); });
}

void Waker::wake_up() {
  if (running_) return;
  Shared& shared = shared_state();
  {
    std::unique_lock lock(shared.mutex);
    if (shared.queue.empty()) {
      shared.wake_posted = false;
      shared.deferred = false;
      lock.unlock();
      later_.stop();
      return;
    }
    const Clock::time_point now = Clock::now();
    if (shared.blocked == 0 && now - last_start_ < kBatchGap) {
      shared.deferred = true;
      lock.unlock();
      if (!later_.isActive()) {
        later_.start(std::chrono::ceil<std::chrono::milliseconds>(last_start_ + kBatchGap - now));
      }
      return;
    }
    shared.deferred = false;
    last_start_ = now;
  }
  later_.stop();
  running_ = true;
  run_batch();
  running_ = false;
}

// U1 to U3.
void Waker::run_batch() {
  Shared& shared = shared_state();
  std::deque<Entry> batch;
  {
    std::lock_guard lock(shared.mutex);
    batch.swap(shared.queue);
    shared.queued_weight = 0;
  }
  shared.changed.notify_all();

  void (*unfinished)() = nullptr;
  for (Entry& entry : batch) {
    if (unfinished && unfinished != entry.finish) {
      run_finish(unfinished);
      unfinished = nullptr;
    }
    if (!entry.waiter) {
      run_dropping_failure(entry.op);
      unfinished = entry.finish;
      continue;
    }
    std::exception_ptr failure;
    try {
      entry.op();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(shared.mutex);
      entry.waiter->failure = std::move(failure);
      entry.waiter->done = true;
    }
    shared.changed.notify_all();
  }
  if (unfinished) run_finish(unfinished);
  batch.clear();  // the ops' captures go before the lock is taken again

  QEvent* wake = nullptr;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.queue.empty()) {
      shared.wake_posted = false;
    } else {
      wake = new_wake_up();
    }
  }
  post(shared, wake);
}

}  // namespace

void run_on_ui_thread(std::function<void()> op) {
  if (on_ui_thread_now()) {
    op();
    return;
  }
  Shared& shared = shared_state();
  Waiter waiter;
  std::unique_lock lock(shared.mutex);
  hand_over(shared, lock, Entry{std::move(op), 0, nullptr, &waiter});
  lock.lock();
  shared.changed.wait(lock, [&] { return waiter.done; });
  --shared.blocked;
  lock.unlock();
  if (waiter.failure) std::rethrow_exception(waiter.failure);
}

void post_to_ui_thread(std::function<void()> op, std::size_t weight, void (*finish)()) {
  if (on_ui_thread_now()) {
    run_dropping_failure(op);
    if (finish) run_finish(finish);
    return;
  }
  Shared& shared = shared_state();
  std::unique_lock lock(shared.mutex);
  const auto room = [&] {
    return shared.queued_weight == 0 || shared.queued_weight + weight <= kUiQueueLimit;
  };
  if (!room()) {
    ++shared.blocked;
    if (QEvent* wake = hurry(shared)) {
      lock.unlock();
      post(shared, wake);
      lock.lock();
    }
    shared.changed.wait(lock, room);
    --shared.blocked;
  }
  hand_over(shared, lock, Entry{std::move(op), weight, finish, nullptr});
}

}  // namespace quorvel

// The hand-off of operations to the UI thread, without the window: order, results,
// failures, finishing steps, and a stress run of several workers meant to be run under
// ThreadSanitizer as well (see QUORVEL_SANITIZE in shell/CMakeLists.txt).
#include "shell/ui_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/pump.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::pump_until;

TEST(UiThreadBridge, RunsOperationsOnTheUiThreadInOrderAndCarriesBackResultsAndFailures) {
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::vector<int> order;  // only the UI thread touches it
  std::atomic<bool> done{false};
  bool all_on_ui_thread = true;
  std::optional<int> result;
  std::string failure;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      run_on_ui_thread([&, i] {
        all_on_ui_thread = all_on_ui_thread && std::this_thread::get_id() == ui_thread;
        order.push_back(i);
      });
    }
    result = on_ui_thread([] { return 42; });
    try {
      run_on_ui_thread([] { throw std::runtime_error("window operation failed"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_ui_thread);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(failure, "window operation failed");
}

// What the stress run's operations leave behind. UI thread only, except `issued`, which
// the workers share under `baton`.
struct Record {
  int worker;
  int index;
  long global;  // the place in one order across workers, or -1 where none is defined
};
std::vector<Record> runs;
std::thread::id ui_thread;
int off_ui_thread = 0;
// Posted ops not yet followed by their finishing step, one count per step; and
// operations that found a step still due when it should have run already.
int unfinished_a = 0, unfinished_b = 0;
int finish_missed = 0;
std::mutex baton;
long issued = 0;

void finish_a() {
  unfinished_a = 0;
}
void finish_b() {
  unfinished_b = 0;
}

void record(int worker, int index, long global) {
  off_ui_thread += std::this_thread::get_id() != ui_thread;
  runs.push_back({worker, index, global});
}

// Several workers issue every kind of operation with random gaps of 0 to 5 ms: posted
// ops with and without finishing steps, heavy ones that fill the queue, waited ones with
// and without a result, failing ones, and ones that run an event loop of their own. Gaps
// of 0 find the UI thread busy with a batch (the op joins the queue, or waits for room);
// longer ones find it idle (a wake-up event). Meanwhile a timer on the UI thread hands
// operations over from the UI thread itself, which run at once. A quarter of the
// workers' operations are issued while holding a baton, which puts them in one order
// across workers that the UI thread must keep.
TEST(UiThreadBridge, KeepsEveryWorkersOrderAndRunsEverythingUnderLoad) {
  constexpr int kWorkers = 4;
  constexpr int kOpsPerWorker = 250;
  ui_thread = std::this_thread::get_id();
  runs.clear();
  runs.reserve(kWorkers * kOpsPerWorker);

  struct Outcome {
    int wrong_results = 0, missing_failures = 0, baton_ops = 0;
  };
  std::vector<Outcome> outcomes(kWorkers);
  std::atomic<int> workers_done{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([worker, &outcomes, &workers_done] {
      Outcome& outcome = outcomes[worker];
      std::mt19937 random(1234 + worker);
      for (int i = 0; i < kOpsPerWorker; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5001));
        std::unique_lock hold(baton, std::defer_lock);
        long global = -1;
        if (random() % 4 == 0) {
          hold.lock();
          global = issued++;
          ++outcome.baton_ops;
        }
        switch (random() % 7) {
          case 0:  // posted, finishing step a
            post_to_ui_thread(
                [=] {
                  finish_missed += unfinished_b != 0;
                  ++unfinished_a;
                  record(worker, i, global);
                },
                1 + random() % 100, finish_a);
            break;
          case 1:  // posted, finishing step b
            post_to_ui_thread(
                [=] {
                  finish_missed += unfinished_a != 0;
                  ++unfinished_b;
                  record(worker, i, global);
                },
                1 + random() % 100, finish_b);
            break;
          case 2:  // posted, heavy: two in a row do not fit
            post_to_ui_thread(
                [=] {
                  finish_missed += unfinished_a != 0 || unfinished_b != 0;
                  record(worker, i, global);
                },
                kUiQueueLimit / 2 + 1);
            break;
          case 3:  // waited
            run_on_ui_thread([=] {
              finish_missed += unfinished_a != 0 || unfinished_b != 0;
              record(worker, i, global);
            });
            break;
          case 4:  // waited, with a result
            outcome.wrong_results += on_ui_thread([=] {
                                       record(worker, i, global);
                                       return i * 7;
                                     }) != i * 7;
            break;
          case 5:  // waited, failing
            try {
              run_on_ui_thread([=] {
                record(worker, i, global);
                throw std::runtime_error(std::to_string(i));
              });
              ++outcome.missing_failures;
            } catch (const std::runtime_error& e) {
              outcome.missing_failures += e.what() != std::to_string(i);
            }
            break;
          default:  // waited, running an event loop of its own as the error box does
            run_on_ui_thread([=] {
              record(worker, i, global);
              QEventLoop nested;
              QTimer::singleShot(2, &nested, &QEventLoop::quit);
              nested.exec();
            });
            break;
        }
      }
      ++workers_done;
    });
  }

  // The UI thread's own operations, each run at once; the timer also shows that no
  // finishing step is left due when the event loop runs.
  int immediate = 0, immediate_late = 0;
  QTimer own;
  QObject::connect(&own, &QTimer::timeout, [&] {
    finish_missed += unfinished_a != 0 || unfinished_b != 0;
    bool ran = false;
    run_on_ui_thread([&] { ran = true; });
    immediate_late += !ran;
    ran = false;
    post_to_ui_thread(
        [&] {
          ++unfinished_a;
          ran = true;
        },
        1, finish_a);
    immediate_late += !ran || unfinished_a != 0;  // the op and its finishing step ran
    ++immediate;
  });
  own.start(1);

  const std::size_t total = kWorkers * kOpsPerWorker;
  EXPECT_TRUE(pump_until([&] { return workers_done == kWorkers && runs.size() >= total; }, 120s));
  own.stop();
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(runs.size(), total);
  EXPECT_EQ(off_ui_thread, 0);
  EXPECT_EQ(finish_missed, 0);
  EXPECT_EQ(unfinished_a + unfinished_b, 0);
  EXPECT_GT(immediate, 0);
  EXPECT_EQ(immediate_late, 0);
  std::vector<int> next(kWorkers, 0);
  long last_global = -1;
  int baton_runs = 0, baton_ops = 0;
  for (const Record& run : runs) {
    EXPECT_EQ(run.index, next[run.worker]++) << "worker " << run.worker;
    if (run.global < 0) continue;
    EXPECT_GT(run.global, last_global);
    last_global = run.global;
    ++baton_runs;
  }
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.wrong_results, 0);
    EXPECT_EQ(outcome.missing_failures, 0);
    baton_ops += outcome.baton_ops;
  }
  EXPECT_EQ(baton_runs, baton_ops);
}

}  // namespace
}  // namespace quorvel

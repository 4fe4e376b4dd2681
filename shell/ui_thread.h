#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

// Hands window operations from worker threads to the UI thread (the thread of the
// QCoreApplication, which must exist). Operations from all callers run one at a time on
// the UI thread, in the order they were handed over. How the hand-off works is written
// down at the head of ui_thread.cpp.

// Runs `op` on the UI thread and waits until it has run. An exception that `op` throws
// is rethrown here. Called on the UI thread itself, it simply runs `op`. Never returns
// if the event loop has ended.
void run_on_ui_thread(std::function<void()> op);

// The same for an operation with a result, which is handed back.
template <class Op>
std::invoke_result_t<Op&> on_ui_thread(Op op) {
  using Result = std::invoke_result_t<Op&>;
  if constexpr (std::is_void_v<Result>) {
    run_on_ui_thread(op);
  } else {
    std::optional<Result> result;
    run_on_ui_thread([&] { result.emplace(op()); });
    return std::move(*result);
  }
}

// How much posted work may wait for the UI thread, in the posters' own unit (the output
// log counts characters). It bounds both the memory held and how long the UI thread
// spends on one batch.
inline constexpr std::size_t kUiQueueLimit = 1 << 16;

// Queues `op` for the UI thread and returns without waiting for it, unless `weight`, this
// op's share of kUiQueueLimit, does not fit beside the work already queued: then it
// first waits until the UI thread has taken that work.
//
// `finish`, if given, is work that `op` leaves for later, such as putting a batch of text
// into a widget: it runs once after a run of consecutive posted ops with the same
// `finish`, before any other operation and before the event loop runs again. Nobody
// waits for a posted op: an exception from it or from `finish` is dropped. Called on the
// UI thread itself, it runs `op`, then `finish`.
void post_to_ui_thread(std::function<void()> op, std::size_t weight, void (*finish)() = nullptr);

}  // namespace quorvel

#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

// The start button's action: starts one scan job on a new detached worker thread and
// returns at once. While a job runs, a press does nothing: the running job goes on, and
// the next press after it has ended starts a new one.
void start_scan();

// The scan job; runs on its worker thread. Opens the progress window, empties the scan
// state and the output log, reads the address entry and hands the address to its
// protocol stage (or shows the error box for an empty one), then closes the progress
// window. A failure that escapes a stage ends the job quietly.
void do_scan();

// Whether a job has been started and has not yet ended.
bool scan_running();

// Runs `op` on the UI thread, in order with every other such call, and waits until it
// has run. An exception that `op` throws is rethrown here. Called on the UI thread
// itself, it simply runs `op`. Never returns if the event loop has ended.
void run_on_ui_thread(const std::function<void()>& op);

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

}  // namespace quorvel

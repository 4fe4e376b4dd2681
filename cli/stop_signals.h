#pragma once

#include "common/stop_request.h"

namespace quorvel::cli {

// While it lives, the first SIGINT or SIGTERM is a request to `stop`, which must outlive
// the process's threads (a static object). That first signal puts back the default
// action of both, so a second one of either ends the program at once, wherever it is.
// Restores the default actions when it goes. A signal that the program was started
// with ignored stays ignored, as for any program.
class StopOnSignals {
 public:
  explicit StopOnSignals(StopRequest& stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
};

// Ends the program as `signal` ends it by default, so that the shell sees it (status
// 128 + the signal's number): its default action back, then the signal raised.
[[noreturn]] void end_by_signal(int signal);

}  // namespace quorvel::cli

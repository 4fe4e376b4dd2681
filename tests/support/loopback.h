#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "common/socket.h"

namespace quorvel::test {

// What the test servers share: a stop signal every wait watches, a bounded wait, and a
// listener on an ephemeral loopback port.

[[noreturn]] void throw_errno(const char* what);

// A pipe whose read end turns readable, and stays so, once stop() is called. Every wait
// in a server polls it as well, so stopping wakes all of them at once.
class StopSignal {
 public:
  StopSignal();
  void stop();
  bool stopped() const { return stopped_; }
  int fd() const { return read_end_.fd(); }

 private:
  Socket read_end_, write_end_;
  std::atomic<bool> stopped_{false};
};

// Waits until `fd` has `events` (or an error), the server stops, or `deadline` passes.
// True only in the first case. A negative `fd` just waits for stop or deadline.
bool wait_for(int fd, short events, const StopSignal& stop,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A non-blocking listener on 127.0.0.1, or ::1 when `ipv6`; `port` receives its port.
Socket listen_on_loopback(bool ipv6, int& port);

// Whether a server can listen on ::1 here; some containers have no IPv6 at all. Every
// IPv6 test asks this, and skips when it is false.
bool ipv6_loopback_available();

}  // namespace quorvel::test

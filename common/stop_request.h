#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include "common/output_log.h"
#include "common/socket.h"

namespace quorvel {

// A scan abandoned because a stop was requested, by `signal`. Deliberately no failure of
// the network (no FtpError): the catches that pass over a failed listing or request must
// let it through to the one place per stage that ends the scan.
class Interrupted : public std::exception {
 public:
  explicit Interrupted(int signal) : signal_(signal) {}
  int signal() const { return signal_; }
  const char* what() const noexcept override { return "scan interrupted"; }

 private:
  int signal_;
};

// A request, made from a signal handler, that the running scan end at once. Every wait
// of a scan for the network or for a pause watches fd() beside its own descriptor, so
// the request wakes it whichever thread the signal lands on.
class StopRequest {
 public:
  // Throws std::system_error when the descriptor cannot be made.
  StopRequest();

  // Async-signal-safe: an atomic store and a write(). The first signal is the one kept.
  void request(int signal) noexcept;
  // The signal that asked for the stop; 0 while none has.
  int signal() const noexcept { return signal_.load(); }
  // Readable, for good, once a stop has been requested.
  int fd() const { return event_.fd(); }

 private:
  static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
  std::atomic<int> signal_{0};
  Socket event_;
};

// Throws Interrupted when `stop` (which may be null) has been requested.
void check_stop(const StopRequest* stop);

// Sleeps until `until`, or throws Interrupted as soon as `stop` (which may be null) is
// requested.
void pause_until(std::chrono::steady_clock::time_point until, const StopRequest* stop);

// "SIGINT", "SIGTERM" and so on.
std::string signal_name(int signal);

// Ends a stage's log where `signal` interrupted it: the error line saying so, and the
// note of it. The stage's result section follows.
void write_interruption(OutputLog& log, int signal);

}  // namespace quorvel

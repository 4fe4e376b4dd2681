#include "cli/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quorvel::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// The handlers' one piece of state: set before they are installed and never cleared, so
// that a handler running late on another thread still finds the request.
std::atomic<StopRequest*> requested_stop{nullptr};

void set_action(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void on_stop_signal(int signal);

// The default action back for each signal that has our handler; async-signal-safe.
void drop_handlers() {
  for (const int s : kStopSignals) {
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == on_stop_signal) {
      set_action(s, SIG_DFL, 0);
    }
  }
}

void on_stop_signal(int signal) {
  const int saved_errno = errno;
  // SA_RESETHAND has put back this signal's default action; the other's goes too.
  drop_handlers();
  if (StopRequest* stop = requested_stop.load()) stop->request(signal);
  errno = saved_errno;
}

}  // namespace

StopOnSignals::StopOnSignals(StopRequest& stop) {
  requested_stop.store(&stop);
  for (const int s : kStopSignals) {
    // A signal ignored by whoever started us (a background job of a script) stays so.
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    // SA_RESTART: a write to standard output that the signal lands in is finished, not
    // failed with EINTR. The waits for the network watch the request, restarted or not.
    set_action(s, on_stop_signal, SA_RESETHAND | SA_RESTART);
  }
}

StopOnSignals::~StopOnSignals() {
  drop_handlers();
}

void end_by_signal(int signal) {
  set_action(signal, SIG_DFL, 0);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  _exit(128 + signal);  // not reached: the default action of both signals ends the program
}

}  // namespace quorvel::cli

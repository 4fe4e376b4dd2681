#include "common/stop_request.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

namespace quorvel {

StopRequest::StopRequest() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void StopRequest::request(int signal) noexcept {
  int none = 0;
  signal_.compare_exchange_strong(none, signal);
  // Never read: the counter stays above zero, so the descriptor stays readable.
  const std::uint64_t one = 1;
  (void)!::write(event_.fd(), &one, sizeof one);
}

void check_stop(const StopRequest* stop) {
  if (stop && stop->signal() != 0) throw Interrupted(stop->signal());
}

void pause_until(std::chrono::steady_clock::time_point until, const StopRequest* stop) {
  if (!stop) {
    std::this_thread::sleep_until(until);
    return;
  }
  for (;;) {
    check_stop(stop);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{stop->fd(), POLLIN, 0};
    // A slice of at most a minute keeps the count in an int; EINTR just goes round.
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
  }
}

std::string signal_name(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal);
}

void write_interruption(OutputLog& log, int signal) {
  const std::string name = signal_name(signal);
  log.append("   └─ 错误：扫描已中断（收到 " + name + "）\n");
  log.interrupted(name);
}

}  // namespace quorvel

/*
 * Gives servers a loopback listener on a port the kernel picks, and waits that can be ended from
 * another thread. wait_for() polls a descriptor together with the pipe of a StopSignal, so a
 * single stop() wakes every thread waiting on that signal. Failed setup calls become
 * std::system_error through throw_errno(), which ipv6_loopback_available() turns into a plain
 * false.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quorvel::test {

using Clock = std::chrono::steady_clock;

// Must directly follow the failed call, since another call in between may overwrite errno.
void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

StopSignal::StopSignal() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
  read_end_ = Socket(fds[0]);
  write_end_ = Socket(fds[1]);
}

void StopSignal::stop() {
  // Only the first call writes. Nothing here reads the byte back, so the pipe stays readable for
  // waits that begin later.
  if (stopped_.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(write_end_.fd(), &byte, 1);
}

bool wait_for(int fd, short events, const StopSignal& stop,
              std::optional<Clock::time_point> deadline) {
  while (!stop.stopped()) {
    int timeout = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, poll() sleeps 1 ms instead of spinning on a timeout of 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return false;
    // Stop is looked at first, so it wins when `fd` is ready too. After EINTR or a timeout the
    // loop works out the time left again.
    if (n > 0 && fds[1].revents != 0) return false;
    if (n > 0 && fds[0].revents != 0) return true;
  }
  return false;
}

Socket listen_on_loopback(bool ipv6, int& port) {
  Socket fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno("socket");
  const int on = 1;
  ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zeroed, so the port is 0 and bind() picks a free one, which getsockname() reads back below.
  sockaddr_storage address{};
  socklen_t size;
  if (ipv6) {
    ::setsockopt(fd.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    size = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(address);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a4;
  }
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd.fd(), generic, size) != 0) throw_errno("bind");
  if (::listen(fd.fd(), SOMAXCONN) != 0) throw_errno("listen");
  if (::getsockname(fd.fd(), generic, &size) != 0) throw_errno("getsockname");
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

bool ipv6_loopback_available() {
  // Asked once per process: the answer does not change while the tests run.
  static const bool available = [] {
    try {
      int port = 0;
      listen_on_loopback(true, port);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }();
  return available;
}

}  // namespace quorvel::test

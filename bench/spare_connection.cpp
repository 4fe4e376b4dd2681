#include "bench/spare_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <utility>

namespace quorvel {

namespace {

// Whether `target` is the address `ip` (as libcurl writes it) and `port`.
bool is_at(const SocketTarget& target, const char* ip, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int target_port = 0;
  if (target.family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(target.address);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    target_port = ntohs(a.sin_port);
  } else if (target.family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(target.address);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    target_port = ntohs(a.sin6_port);
  }
  return target_port == port && std::strcmp(text, ip) == 0;
}

}  // namespace

void SpareConnection::attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SpareConnection::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SpareConnection::socket_options);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SpareConnection::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

// libcurl's C frames: nothing here throws.
curl_socket_t SpareConnection::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  Target target;
  target.family = address->family;
  target.socktype = address->socktype;
  target.protocol = address->protocol;
  target.length = std::min<socklen_t>(address->addrlen, sizeof target.address);
  std::memcpy(&target.address, &address->addr, target.length);
  return static_cast<SpareConnection*>(self)->hand_over(target);
}

int SpareConnection::socket_options(void* self, curl_socket_t fd, curlsocktype) {
  return fd == static_cast<SpareConnection*>(self)->handed_ ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                            : CURL_SOCKOPT_OK;
}

int SpareConnection::close_socket(void* self, curl_socket_t fd) {
  static_cast<SpareConnection*>(self)->closed_ = Socket(fd);
  return 0;
}

curl_socket_t SpareConnection::hand_over(const Target& target) {
  Socket socket;
  handed_ = CURL_SOCKET_BAD;
  if (spare_ && !skip_once_ && spare_target_ == target && spare_ready()) {
    socket = std::move(spare_);
    handed_ = socket.fd();
  }
  skip_once_ = false;
  spare_.reset();  // one that does not serve this address, or is not ready
  if (!socket) {
    socket = Socket(::socket(target.family, target.socktype | SOCK_CLOEXEC, target.protocol));
  }
  if (!socket) return CURL_SOCKET_BAD;
  if (tried_count_ == kMaxTried) tried_count_ = 0;  // a connection that was never set up
  tried_[tried_count_++] = {socket.fd(), target};
  return socket.release();
}

void SpareConnection::connected(const char* ip, int port) {
  for (std::size_t i = 0; i < tried_count_; ++i) {
    if (is_at(tried_[i].target, ip, port)) {
      wanted_ = tried_[i].target;  // for the next request, to the same address
      break;
    }
  }
  tried_count_ = 0;
}

void SpareConnection::open_spare() {
  closed_.reset();
  if (wanted_) start_spare(*std::exchange(wanted_, std::nullopt));
}

bool SpareConnection::spare_ready() const {
  if (Clock::now() - spare_started_ > kMaxAge) return false;
  pollfd p{spare_.fd(), POLLIN | POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return false;  // still connecting
  // Anything readable on a connection that has sent nothing means the server closed it,
  // reset it or spoke out of turn; a failed connect shows as POLLERR.
  return p.revents == POLLOUT;
}

void SpareConnection::start_spare(const Target& target) {
  Socket socket(
      ::socket(target.family, target.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, target.protocol));
  if (!socket) return;  // out of descriptors, say: the next request opens its own
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target.address), target.length) !=
          0 &&
      errno != EINPROGRESS) {
    return;
  }
  spare_ = std::move(socket);
  spare_target_ = target;
  spare_started_ = Clock::now();
}

}  // namespace quorvel

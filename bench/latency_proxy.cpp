// A TCP forwarder on loopback that adds the round-trip time of a real network, for
// benchmarks on a kernel without netem. Every connection accepted on LISTEN_PORT is
// forwarded to 127.0.0.1:TARGET_PORT, and:
//   - the connection is taken as open one round trip after it was accepted, as if the
//     TCP handshake had taken that long: the client's bytes wait until then (the upstream
//     connection is opened half a round trip after the accept);
//   - every chunk, and the end of the stream, is delivered half a round trip after it
//     was read (or after the connection is open, for the client's), in each direction.
// So a new connection costs one round trip more, and each request/response exchange
// one more. One thread, poll(); it runs until killed.
//
//   latency_proxy LISTEN_PORT TARGET_PORT [ROUND_TRIP_MS]     (default 20)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Stop reading from a side while this much waits to be delivered to the other.
constexpr std::size_t kMaxQueued = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A chunk on its way; empty data with `end` set is the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::string data;
  bool end = false;
};

// One direction of a connection: what was read from `from` and is due for `to`.
struct Direction {
  std::deque<Chunk> in_flight;
  std::string writing;  // due, not yet accepted by the socket
  std::size_t queued = 0;
  bool read_end = false;   // `from` reported the end of its stream
  bool write_end = false;  // the end was passed on to `to`
};

struct Connection {
  Fd client;
  Fd upstream;
  Clock::time_point connect_at;  // when to open the upstream connection
  Clock::time_point open_at;     // the end of the emulated handshake
  bool upstream_connected = false;
  Direction to_upstream;
  Direction to_client;
  bool broken = false;
};

class Proxy {
 public:
  Proxy(int listen_port, int target_port, Clock::duration one_way)
      : target_port_(target_port), one_way_(one_way) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(listen_port);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 512) != 0) {
      std::perror("latency_proxy: listen");
      std::exit(1);
    }
  }

  [[noreturn]] void run() {
    for (;;) {
      const Clock::time_point now = Clock::now();
      for (auto& c : connections_) advance(c, now);
      connections_.remove_if([](const Connection& c) { return c.broken || finished(c); });
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      std::vector<Connection*> owners{nullptr};
      Clock::time_point next = Clock::time_point::max();
      for (auto& c : connections_) add_polls(c, fds, owners, next);

      timespec wait{};
      timespec* timeout = nullptr;
      if (next != Clock::time_point::max()) {
        const auto left = std::max(Clock::duration::zero(), next - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = ns / 1000000000;
        wait.tv_nsec = ns % 1000000000;
        timeout = &wait;
      }
      if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) {
        std::perror("latency_proxy: poll");
        std::exit(1);
      }
      if (fds[0].revents & POLLIN) accept_all();
      const Clock::time_point read_time = Clock::now();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents) on_ready(*owners[i], fds[i], read_time);
      }
    }
  }

 private:
  static bool finished(const Connection& c) {
    return c.to_upstream.write_end && c.to_client.write_end && c.to_upstream.writing.empty() &&
           c.to_client.writing.empty();
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      no_delay(fd);
      Connection& c = connections_.emplace_back();
      c.client = Fd(fd);
      const Clock::time_point now = Clock::now();
      c.connect_at = now + one_way_;
      c.open_at = now + 2 * one_way_;
    }
  }

  // Opens the upstream connection when its time has come, and moves chunks that are due
  // to the sockets' write buffers.
  void advance(Connection& c, Clock::time_point now) {
    if (!c.upstream.is_open() && now >= c.connect_at) {
      c.upstream = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      no_delay(c.upstream.get());
      const sockaddr_in address = loopback(target_port_);
      if (::connect(c.upstream.get(), reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) != 0 &&
          errno != EINPROGRESS) {
        c.broken = true;
        return;
      }
    }
    if (c.upstream_connected) deliver(c.to_upstream, c.upstream.get(), now, c);
    deliver(c.to_client, c.client.get(), now, c);
  }

  static void deliver(Direction& d, int to, Clock::time_point now, Connection& c) {
    while (!d.in_flight.empty() && d.in_flight.front().due <= now) {
      Chunk& chunk = d.in_flight.front();
      if (chunk.end) {
        d.write_end = true;
      } else {
        d.writing += chunk.data;
      }
      d.queued -= chunk.data.size();
      d.in_flight.pop_front();
    }
    while (!d.writing.empty()) {
      const ssize_t n = ::send(to, d.writing.data(), d.writing.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.broken = true;
        break;
      }
      d.writing.erase(0, static_cast<std::size_t>(n));
    }
    if (d.write_end && d.writing.empty()) ::shutdown(to, SHUT_WR);
  }

  // A socket with nothing to wait for is left out (fd -1): one whose peer has gone would
  // otherwise report POLLHUP again and again.
  void add_polls(Connection& c, std::vector<pollfd>& fds, std::vector<Connection*>& owners,
                 Clock::time_point& next) {
    auto earliest = [&](const Direction& d) {
      if (!d.in_flight.empty()) next = std::min(next, d.in_flight.front().due);
    };
    earliest(c.to_upstream);
    earliest(c.to_client);
    if (!c.upstream.is_open()) next = std::min(next, c.connect_at);
    short client_events = 0;
    if (!c.to_upstream.read_end && c.to_upstream.queued < kMaxQueued) client_events |= POLLIN;
    if (!c.to_client.writing.empty()) client_events |= POLLOUT;
    fds.push_back({client_events ? c.client.get() : -1, client_events, 0});
    owners.push_back(&c);
    if (c.upstream.is_open()) {
      short events = 0;
      if (!c.upstream_connected) {
        events = POLLOUT;
      } else {
        if (!c.to_client.read_end && c.to_client.queued < kMaxQueued) events |= POLLIN;
        if (!c.to_upstream.writing.empty()) events |= POLLOUT;
      }
      fds.push_back({events ? c.upstream.get() : -1, events, 0});
      owners.push_back(&c);
    }
  }

  void on_ready(Connection& c, const pollfd& p, Clock::time_point now) {
    if (c.broken) return;
    const bool is_client = p.fd == c.client.get();
    if (!is_client && !c.upstream_connected) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        c.broken = true;
        return;
      }
      c.upstream_connected = true;
    }
    Direction& d = is_client ? c.to_upstream : c.to_client;
    if ((p.revents & POLLERR) || ((p.revents & POLLHUP) && d.read_end)) {
      c.broken = true;
      return;
    }
    if ((p.revents & (POLLIN | POLLHUP)) && !d.read_end) {
      // The client's first bytes cannot arrive before the emulated handshake is over.
      const Clock::time_point due = std::max(now, is_client ? c.open_at : now) + one_way_;
      char buffer[65536];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        d.in_flight.push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
        d.queued += static_cast<std::size_t>(n);
      } else if (n == 0) {
        d.read_end = true;
        d.in_flight.push_back({due, {}, true});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.broken = true;
      }
    }
  }

  int target_port_;
  Clock::duration one_way_;
  Fd listener_;
  std::list<Connection> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs("usage: latency_proxy LISTEN_PORT TARGET_PORT [ROUND_TRIP_MS]\n", stderr);
    return 2;
  }
  const double round_trip_ms = argc == 4 ? std::atof(argv[3]) : 20.0;
  const auto one_way = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(round_trip_ms / 2));
  Proxy(std::atoi(argv[1]), std::atoi(argv[2]), one_way).run();
}

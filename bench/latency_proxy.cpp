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
// With --ftp, TARGET_PORT is an FTP server's control port, and the data connections go
// through the forwarder too: each passive reply (227 from PASV, 229 from EPSV) that the
// server sends is rewritten to name a port of the forwarder's own, which forwards the
// one connection made to it to the port the server named, with the same delays. And a
// connection is accepted upstream 1.5 round trips after the client's connect, when the
// client's handshake would reach the server on a real network (without --ftp, half a
// round trip after, as the HTTP rows have always been measured): an FTP server starts
// sending a listing as soon as it has accepted the data connection.
//
//   latency_proxy [--ftp] LISTEN_PORT TARGET_PORT [ROUND_TRIP_MS]     (default 20)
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
#include <cstring>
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
  int target_port = 0;
  bool ftp_control = false;  // its passive replies are rewritten
  std::string held_line;     // from the server, a line not yet whole
  Fd client;
  Fd upstream;
  Clock::time_point connect_at;  // when to open the upstream connection
  Clock::time_point open_at;     // the end of the emulated handshake
  bool upstream_connected = false;
  Direction to_upstream;
  Direction to_client;
  bool broken = false;
};

// A port that the forwarder accepts connections on, and where they go.
struct Listener {
  Fd fd;
  int target_port = 0;
  bool ftp_control = false;
  bool once = false;  // a passive reply's port: closed after its one connection
};

Fd listen_on(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 512) != 0) {
    std::perror("latency_proxy: listen");
    std::exit(1);
  }
  return fd;
}

int port_of(const Fd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class Proxy {
 public:
  Proxy(int listen_port, int target_port, Clock::duration one_way, bool ftp)
      : one_way_(one_way), ftp_(ftp) {
    listeners_.push_back({listen_on(listen_port), target_port, ftp, false});
  }

  [[noreturn]] void run() {
    for (;;) {
      const Clock::time_point now = Clock::now();
      for (auto& c : connections_) advance(c, now);
      connections_.remove_if([](const Connection& c) { return c.broken || finished(c); });
      std::vector<pollfd> fds;
      std::vector<Connection*> owners;
      for (const Listener& l : listeners_) {
        fds.push_back({l.fd.get(), POLLIN, 0});
        owners.push_back(nullptr);
      }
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
      const std::size_t listening = listeners_.size();
      for (std::size_t i = 0; i < listening; ++i) {
        if (fds[i].revents & POLLIN) accept_all(i);
      }
      std::erase_if(listeners_, [](const Listener& l) { return !l.fd.is_open(); });
      const Clock::time_point read_time = Clock::now();
      for (std::size_t i = listening; i < fds.size(); ++i) {
        if (fds[i].revents) on_ready(*owners[i], fds[i], read_time);
      }
    }
  }

 private:
  static bool finished(const Connection& c) {
    return c.to_upstream.write_end && c.to_client.write_end && c.to_upstream.writing.empty() &&
           c.to_client.writing.empty();
  }

  void accept_all(std::size_t index) {
    Listener& listener = listeners_[index];
    for (;;) {
      const int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      no_delay(fd);
      Connection& c = connections_.emplace_back();
      c.target_port = listener.target_port;
      c.ftp_control = listener.ftp_control;
      c.client = Fd(fd);
      const Clock::time_point now = Clock::now();
      c.connect_at = now + (ftp_ ? 3 : 1) * one_way_;
      c.open_at = now + 2 * one_way_;
      if (listener.once) {
        listener.fd = Fd();
        return;
      }
    }
  }

  // A passive reply names a port of the forwarder's own, which leads to the one named.
  std::string rewritten(std::string line) {
    if (line.starts_with("227")) {
      const std::size_t open = line.find('(');
      const std::size_t close = line.find(')', open);
      int n[6];
      if (open == std::string::npos || close == std::string::npos ||
          std::sscanf(line.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3],
                      &n[4], &n[5]) != 6) {
        return line;
      }
      const int port = passive_port(n[4] * 256 + n[5]);
      return line.substr(0, open + 1) + "127,0,0,1," + std::to_string(port / 256) + "," +
             std::to_string(port % 256) + line.substr(close);
    }
    if (line.starts_with("229")) {
      const std::size_t open = line.find("(|||");
      const std::size_t close = line.find("|)", open);
      if (open == std::string::npos || close == std::string::npos) return line;
      const int port = passive_port(std::atoi(line.c_str() + open + 4));
      return line.substr(0, open + 4) + std::to_string(port) + line.substr(close);
    }
    return line;
  }

  int passive_port(int target_port) {
    Listener& l = listeners_.emplace_back();
    l.fd = listen_on(0);
    l.target_port = target_port;
    l.once = true;
    return port_of(l.fd);
  }

  // Opens the upstream connection when its time has come, and moves chunks that are due
  // to the sockets' write buffers.
  void advance(Connection& c, Clock::time_point now) {
    if (!c.upstream.is_open() && now >= c.connect_at) {
      c.upstream = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      no_delay(c.upstream.get());
      const sockaddr_in address = loopback(c.target_port);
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
        std::string data(buffer, static_cast<std::size_t>(n));
        // The server's lines on a control connection, whole, its passive replies rewritten.
        if (c.ftp_control && !is_client) {
          c.held_line += data;
          data.clear();
          for (std::size_t end; (end = c.held_line.find('\n')) != std::string::npos;) {
            data += rewritten(c.held_line.substr(0, end + 1));
            c.held_line.erase(0, end + 1);
          }
        }
        d.queued += data.size();
        if (!data.empty()) d.in_flight.push_back({due, std::move(data)});
      } else if (n == 0) {
        d.read_end = true;
        d.queued += c.held_line.size();
        if (!c.held_line.empty()) d.in_flight.push_back({due, std::move(c.held_line)});
        d.in_flight.push_back({due, {}, true});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.broken = true;
      }
    }
  }

  Clock::duration one_way_;
  bool ftp_;
  std::vector<Listener> listeners_;
  std::list<Connection> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool ftp = argc > 1 && std::strcmp(argv[1], "--ftp") == 0;
  if (ftp) {
    --argc;
    ++argv;
  }
  if (argc < 3 || argc > 4) {
    std::fputs("usage: latency_proxy [--ftp] LISTEN_PORT TARGET_PORT [ROUND_TRIP_MS]\n", stderr);
    return 2;
  }
  const double round_trip_ms = argc == 4 ? std::atof(argv[3]) : 20.0;
  const auto one_way = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(round_trip_ms / 2));
  Proxy(std::atoi(argv[1]), std::atoi(argv[2]), one_way, ftp).run();
}

#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include "common/socket.h"
#include "common/text.h"
#include "tests/support/loopback.h"
#include "tests/support/openssl_ptr.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/tls_files.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// close does not turn into a reset that destroys a response the client has not read.
constexpr auto kLinger = std::chrono::milliseconds(1000);

using Fd = quorvel::Socket;

// Whether a comma-separated header value such as "keep-alive, Upgrade" has `token`.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equals_ignoring_ascii_case(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool keeps_alive(const HttpRequest& request) {
  const std::string connection = request.header("Connection");
  if (has_token(connection, "close")) return false;
  return request.version != "HTTP/1.0" || has_token(connection, "keep-alive");
}

}  // namespace

namespace detail {

// One accepted socket, plain or TLS. The socket is non-blocking; every read and write
// waits in poll() together with the stop signal, so none of them can outlast the server.
class ConnectionIo {
 public:
  ConnectionIo(Fd fd, SSL_CTX* ctx, const StopSignal& stop) : fd_(std::move(fd)), stop_(stop) {
    if (ctx == nullptr) return;
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.fd()) != 1) gone_ = true;
  }

  // Reads and the handshake give up at `deadline`, as if the stream had ended.
  void read_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  bool handshake() {
    if (gone_) return false;
    if (!ssl_) return true;
    return tls_call([this] { return SSL_accept(ssl_.get()); }) > 0;
  }

  // Up to `n` bytes into `buf`; 0 at the end of the stream, on errors and when stopping.
  size_t read_some(char* buf, size_t n) {
    if (gone_) return 0;
    if (ssl_) {
      const int got = tls_call([&] { return SSL_read(ssl_.get(), buf, static_cast<int>(n)); });
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    while (true) {
      const ssize_t got = ::recv(fd_.fd(), buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          wait_for(fd_.fd(), POLLIN, stop_, deadline_)) {
        continue;
      }
      return 0;
    }
  }

  // Writes all of `bytes`; false (and the connection counts as gone) when it cannot.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty() && !gone_ && !stop_.stopped()) {
      size_t sent = 0;
      if (ssl_) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
        const int n = tls_call([&] { return SSL_write(ssl_.get(), bytes.data(), chunk); });
        if (n <= 0) break;
        sent = static_cast<size_t>(n);
      } else {
        const ssize_t n = ::send(fd_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_for(fd_.fd(), POLLOUT, stop_)) {
          continue;
        }
        if (n <= 0) break;
        sent = static_cast<size_t>(n);
      }
      bytes.remove_prefix(sent);
    }
    if (!bytes.empty()) gone_ = true;
    return !gone_;
  }

  void pause(std::chrono::milliseconds d) { wait_for(-1, 0, stop_, Clock::now() + d); }

  // Ends the connection politely: TLS close_notify, then FIN, then reading whatever the
  // client still sends for a short while. The socket itself closes with this object.
  // True when the client reset the connection, or sent anything but its FIN after the
  // server's close: either resets a server that closes its socket at once, as nginx does.
  bool finish() {
    if (reset_) {
      const linger abort{1, 0};
      ::setsockopt(fd_.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return false;  // the socket's close sends the reset
    }
    if (ssl_ && !gone_ && !stop_.stopped()) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());  // sends close_notify; the client's answer is not awaited
    }
    ::shutdown(fd_.fd(), SHUT_WR);
    const auto deadline = Clock::now() + kLinger;
    char scratch[4096];
    bool spoke = false;
    while (wait_for(fd_.fd(), POLLIN, stop_, deadline)) {
      const ssize_t n = ::recv(fd_.fd(), scratch, sizeof scratch, 0);
      if (n < 0 && errno == ECONNRESET) return true;
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      spoke = spoke || n > 0;
    }
    return spoke;
  }

  // Resets the connection once its handler returns, instead of closing it.
  void reset() { reset_ = true; }

  bool gone() const { return gone_; }
  bool stopping() const { return stop_.stopped(); }

 private:
  // Runs an SSL_* call until it stops asking to wait for the socket. Any failure marks
  // the connection gone: after an error OpenSSL allows no further I/O on it.
  template <typename Call>
  int tls_call(Call call) {
    while (true) {
      ERR_clear_error();
      const int result = call();
      if (result > 0) return result;
      const int error = SSL_get_error(ssl_.get(), result);
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) events = POLLIN;
      if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events != 0 && wait_for(fd_.fd(), events, stop_, deadline_)) continue;
      if (error != SSL_ERROR_ZERO_RETURN) gone_ = true;
      ERR_clear_error();
      return result;
    }
  }

  Fd fd_;
  SslPtr ssl_;
  bool reset_ = false;
  const StopSignal& stop_;
  std::optional<Clock::time_point> deadline_;
  bool gone_ = false;
};

}  // namespace detail

namespace {

using detail::ConnectionIo;

enum class ReadResult { kOk, kEnd, kBad, kHeadTooLarge, kBodyTooLarge, kChunked };

// The end of the head (just past its empty line) in `buf`, or npos while incomplete.
// Lines may end in LF alone.
size_t head_end(std::string_view buf) {
  size_t pos = 0;
  while (true) {
    const size_t lf = buf.find('\n', pos);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buf.substr(pos, lf - pos);
    if (line.empty() || line == "\r") return lf + 1;
    pos = lf + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

bool parse_head(std::string_view head, HttpRequest& request) {
  std::vector<std::string_view> lines = split_lines(head);
  if (lines.empty()) return false;

  std::string_view line = lines.front();
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/")) {
    return false;
  }

  for (size_t i = 1; i < lines.size(); ++i) {
    line = lines[i];
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;  // also obs-fold
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.emplace_back(name, value);
  }
  return true;
}

// Reads one request from `io`; `buf` carries bytes already read past the previous one.
ReadResult read_request(ConnectionIo& io, std::string& buf, HttpRequest& request) {
  char chunk[16 * 1024];
  size_t end;
  while (true) {
    // Blank lines before a request line are to be ignored.
    const size_t skip = buf.find_first_not_of("\r\n");
    buf.erase(0, skip == std::string::npos ? buf.size() : skip);
    end = head_end(buf);
    if (end != std::string::npos) break;
    if (buf.size() > kMaxHead) return ReadResult::kHeadTooLarge;
    const size_t n = io.read_some(chunk, sizeof chunk);
    if (n == 0) return ReadResult::kEnd;
    buf.append(chunk, n);
  }
  if (end > kMaxHead) return ReadResult::kHeadTooLarge;
  if (!parse_head(std::string_view(buf).substr(0, end), request)) return ReadResult::kBad;
  buf.erase(0, end);

  if (!request.header("Transfer-Encoding").empty()) return ReadResult::kChunked;
  const std::string length_text = request.header("Content-Length");
  if (length_text.empty()) return ReadResult::kOk;
  size_t length = 0;
  const char* last = length_text.data() + length_text.size();
  if (std::from_chars(length_text.data(), last, length).ptr != last) return ReadResult::kBad;
  if (length > kMaxBody) return ReadResult::kBodyTooLarge;
  while (buf.size() < length) {
    const size_t n = io.read_some(chunk, sizeof chunk);
    if (n == 0) return ReadResult::kEnd;
    buf.append(chunk, n);
  }
  request.body = buf.substr(0, length);
  buf.erase(0, length);
  return ReadResult::kOk;
}

std::string_view error_response(ReadResult result) {
  switch (result) {
    case ReadResult::kHeadTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n";
    case ReadResult::kBodyTooLarge:
      return "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case ReadResult::kChunked:
      return "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    default:
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
}

SslCtxPtr make_tls_context(const TlsFiles& tls) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  const bool ok =
      ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert_file.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx.get()) == 1;
  ERR_clear_error();
  if (!ok) throw std::runtime_error("LocalHttpServer: cannot load " + tls.cert_file);
  return ctx;
}

}  // namespace

struct LocalHttpServer::State {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  HttpHandler handler;
  bool tls = false;
  bool ipv6 = false;
  SslCtxPtr ssl_ctx;
  int port = 0;
  Fd listener;
  StopSignal stop;
  std::atomic<int> connections{0};
  std::atomic<long> idle_limit_ms{0};    // 0: connections may idle for ever
  std::atomic<int> connection_limit{0};  // 0: no limit
  std::atomic<int> refused{0};
  std::atomic<int> open{0};    // accepted, not yet closed by the server
  std::atomic<int> ended{0};   // closed by the server
  std::atomic<int> resets{0};  // of those, reset (or spoken on) by the client after the close
  std::function<void()> accept_hook;

  mutable std::mutex mutex;
  std::vector<HttpRequest> requests;  // guarded by mutex
  std::vector<Worker> workers;        // only the acceptor and then the destructor touch it

  std::thread acceptor;

  void accept_loop();
  void serve(Fd fd, int id);
  void reap_finished_workers();
};

void LocalHttpServer::State::accept_loop() {
  // A write to a socket the client has closed raises SIGPIPE. Plain writes avoid it with
  // MSG_NOSIGNAL, but OpenSSL writes through write(); blocking the signal here covers
  // the connection threads too, as they inherit this mask, and affects no other thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  while (wait_for(listener.fd(), POLLIN, stop)) {
    Fd client(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.fd() < 0) {
      // Out of descriptors, say: back off briefly instead of spinning on the listener.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        wait_for(-1, 0, stop, Clock::now() + std::chrono::milliseconds(10));
      }
      continue;
    }
    // Handlers often send a head and a body separately; without this the body may wait
    // for a delayed ACK.
    const int on = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int id = ++connections;
    reap_finished_workers();
    const int limit = connection_limit;
    if (limit > 0 && open >= limit) {
      // Reset, as a limit on connections per client does.
      const linger reset{1, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ++refused;
      continue;
    }
    ++open;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, done, id, fd = std::move(client)]() mutable {
                         serve(std::move(fd), id);
                         *done = true;
                       }),
                       done});
  }
}

void LocalHttpServer::State::reap_finished_workers() {
  std::erase_if(workers, [](Worker& w) {
    if (!*w.done) return false;
    w.thread.join();
    return true;
  });
}

void LocalHttpServer::State::serve(Fd fd, int id) {
  if (accept_hook) accept_hook();
  ConnectionIo io(std::move(fd), ssl_ctx.get(), stop);
  // No longer counted from just before the server closes its side, so that a client
  // that has seen the close finds it gone.
  struct Uncount {
    std::atomic<int>& open;
    bool counted = true;
    void now() {
      if (std::exchange(counted, false)) --open;
    }
    ~Uncount() { now(); }
  } uncount{open};
  const auto wait_idle = [&] {
    const long limit = idle_limit_ms;
    io.read_deadline(limit > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(limit))
                               : std::nullopt);
  };
  wait_idle();
  if (!io.handshake()) return;
  std::string buf;
  while (!stop.stopped()) {
    HttpRequest request;
    const ReadResult result = read_request(io, buf, request);
    if (result == ReadResult::kEnd) break;
    if (result != ReadResult::kOk) {
      io.write_all(error_response(result));
      break;
    }
    io.read_deadline(std::nullopt);
    request.connection = id;
    request.received = Clock::now();
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    HttpConnection connection(io, !keeps_alive(request));
    try {
      handler(request, connection);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "HTTP handler threw for " << request.target << ": " << e.what();
      connection.close();
    } catch (...) {
      ADD_FAILURE() << "HTTP handler threw for " << request.target;
      connection.close();
    }
    if (connection.closing() || io.gone()) break;
    wait_idle();
  }
  uncount.now();
  if (io.finish()) ++resets;
  ++ended;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return {};
}

void HttpConnection::send(std::string_view bytes) {
  io_.write_all(bytes);
}

void HttpConnection::pause(std::chrono::milliseconds d) {
  io_.pause(d);
}

void HttpConnection::reset() {
  io_.reset();
  close_ = true;
}

void reply(HttpConnection& c, int status, std::string_view reason, const HttpHeaders& headers,
           std::string_view body) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " ";
  response += reason;
  response += "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    has_length = has_length || equals_ignoring_ascii_case(name, "Content-Length") ||
                 equals_ignoring_ascii_case(name, "Transfer-Encoding");
    response += name + ": " + value + "\r\n";
  }
  if (!has_length) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "\r\n";
  response += body;
  c.send(response);
}

LocalHttpServer::LocalHttpServer(HttpHandler handler, const TlsFiles* tls, bool ipv6)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->ipv6 = ipv6;
  if (tls != nullptr) {
    state_->tls = true;
    state_->ssl_ctx = make_tls_context(*tls);
  }
  state_->listener = listen_on_loopback(ipv6, state_->port);
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() {
  state_->stop.stop();
  state_->acceptor.join();
  state_->listener.reset();
  for (State::Worker& worker : state_->workers) worker.thread.join();
}

int LocalHttpServer::port() const {
  return state_->port;
}

std::string LocalHttpServer::base_url() const {
  return std::string(state_->tls ? "https://" : "http://") +
         (state_->ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(state_->port);
}

std::vector<HttpRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int LocalHttpServer::connections() const {
  return state_->connections;
}

void LocalHttpServer::close_idle_after(std::chrono::milliseconds limit) {
  state_->idle_limit_ms = static_cast<long>(limit.count());
}

void LocalHttpServer::limit_connections(int limit) {
  state_->connection_limit = limit;
}

int LocalHttpServer::refused() const {
  return state_->refused;
}

int LocalHttpServer::ended() const {
  return state_->ended;
}

int LocalHttpServer::resets() const {
  return state_->resets;
}

void LocalHttpServer::on_accept(std::function<void()> hook) {
  state_->accept_hook = std::move(hook);
}

void LocalHttpServer::black_hole(bool on) {
  // A socket filter on a listener sees each connection's SYN: one that keeps no byte
  // drops it before the handshake, as a firewall's DROP rule would.
  sock_filter drop_all = BPF_STMT(BPF_RET | BPF_K, 0);
  sock_fprog program{1, &drop_all};
  const int fd = state_->listener.fd();
  const int unused = 0;
  const int rc = on ? ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program)
                    : ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
  if (rc != 0 && !(errno == ENOENT && !on)) throw_errno("LocalHttpServer: socket filter");
}

}  // namespace quorvel::test

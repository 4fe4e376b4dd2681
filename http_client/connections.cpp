#include "http_client/connections.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/stop_request.h"
#include "http_client/proxy.h"
#include "http_client/request_options.h"

namespace quorvel {

namespace {

// libcurl wants curl_global_init before any handle exists; a function-local static
// does it once, thread-safely.
void ensure_curl_initialized() {
  static const bool initialized = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl initialisation failed");
    }
    return true;
  }();
  (void)initialized;
}

std::string describe(CURLcode rc, const char* buffer) {
  return buffer[0] != '\0' ? buffer : curl_easy_strerror(rc);
}

int milliseconds_until(Connections::Clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Connections::Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
}

}  // namespace

Connection::Io Connection::send(std::string_view bytes, std::size_t& sent) {
  sent = 0;
  error_buffer_[0] = '\0';
  const CURLcode rc = curl_easy_send(easy_.get(), bytes.data(), bytes.size(), &sent);
  if (rc == CURLE_AGAIN) return Io::again;
  if (rc != CURLE_OK) {
    error_ = describe(rc, error_buffer_);
    return Io::failed;
  }
  return Io::ok;
}

Connection::Io Connection::receive(char* buffer, std::size_t size, std::size_t& received) {
  received = 0;
  // libcurl words what happened there ("Recv failure: Connection reset by peer"); its
  // code alone says only that receiving failed.
  error_buffer_[0] = '\0';
  const CURLcode rc = curl_easy_recv(easy_.get(), buffer, size, &received);
  if (rc == CURLE_AGAIN) return Io::again;
  if (rc != CURLE_OK) {
    error_ = describe(rc, error_buffer_);
    return Io::failed;
  }
  return received == 0 ? Io::closed : Io::ok;
}

int Connection::socket() const {
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &fd);
  return fd;
}

Wire::Io ConnectionWire::send(std::string_view bytes, std::size_t& sent) {
  return connection_.send(bytes, sent);
}

Wire::Io ConnectionWire::receive(char* buffer, std::size_t size, std::size_t& received) {
  return connection_.receive(buffer, size, received);
}

bool ConnectionWire::wait(bool writable, Clock::time_point until) {
  return connections_.wait(connection_, writable, until);
}

std::string origin_of(std::string_view scheme, std::string_view host, long port) {
  std::string origin(scheme);
  origin.append("://").append(host).append(":").append(std::to_string(port));
  return origin;
}

Connections::Connections(const HttpOptions& options, bool ahead)
    : options_(options), ahead_(ahead) {
  ensure_curl_initialized();
  share_.reset(curl_share_init());
  multi_.reset(curl_multi_init());
  if (!share_ || !multi_) throw std::runtime_error("libcurl could not create a handle");
  // Each connection resumes the TLS session of one before it: a full handshake spared
  // to the server, and on TLS 1.2 a round trip to us. One thread uses them: no locks.
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  for (const std::string& pin : options.resolve) {
    curl_slist* grown = curl_slist_append(resolve_.get(), pin.c_str());
    if (!grown) throw std::bad_alloc();
    (void)resolve_.release();
    resolve_.reset(grown);
  }
}

Connections::~Connections() {
  for (const auto& c : connections_) {
    if (c->state_ == Connection::State::in_use) drain(*c);
    curl_multi_remove_handle(multi_.get(), c->easy_.get());
  }
}

Connection* Connections::start(const std::string& origin, bool ahead) {
  auto connection = std::make_unique<Connection>();
  connection->easy_.reset(curl_easy_init());
  CURL* h = connection->easy_.get();
  if (!h) throw std::bad_alloc();
  set_request_options(h, options_);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // libcurl closes a connection that may not be reused as soon as its set-up is done;
  // one set up for us alone is never reused anyway.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
  const std::string url = origin + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, connection->error_buffer_);
  curl_easy_setopt(h, CURLOPT_PRIVATE, connection.get());
  curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_.get());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_of(origin).address.c_str());
  connection->origin_ = origin;
  connection->ahead_ = ahead;
  connection->started_ = Clock::now();
  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) throw std::bad_alloc();
  connections_.push_back(std::move(connection));
  return connections_.back().get();
}

const Proxy& Connections::proxy_of(const std::string& origin) {
  auto it = proxies_.find(origin);
  if (it == proxies_.end()) {
    const std::size_t host_start = origin.find("://") + 3;
    const std::string_view scheme = std::string_view(origin).substr(0, host_start - 3);
    const std::string_view host =
        std::string_view(origin).substr(host_start, origin.rfind(':') - host_start);
    it = proxies_.emplace(origin, proxy_named(proxy_for(scheme, host))).first;
  }
  return it->second;
}

void Connections::close(Connection* connection) {
  if (!connection) return;
  if (connection == retired_) retired_ = nullptr;
  if (connection->state_ == Connection::State::in_use) drain(*connection);
  curl_multi_remove_handle(multi_.get(), connection->easy_.get());
  std::erase_if(connections_, [&](const auto& c) { return c.get() == connection; });
}

void Connections::drain(Connection& connection) {
  // What the server sent after the answer (over TLS its close_notify, which comes after
  // the body) would otherwise be left unread in the kernel, and closing the socket then
  // resets the connection instead of ending it. What is there is read; nothing waited for.
  char scratch[16 * 1024];
  std::size_t received = 0;
  Connection::Io io = Connection::Io::ok;
  for (int reads = 0; reads < kDrainReads && io == Connection::Io::ok; ++reads) {
    io = connection.receive(scratch, sizeof scratch, received);
  }
  // A server that has closed its side has closed its socket too, as nginx does: anything
  // sent to it now, such as the close_notify that libcurl answers its own with, comes
  // back as a reset. Our side ends with a FIN alone.
  if (io == Connection::Io::closed) ::shutdown(connection.socket(), SHUT_WR);
}

bool Connections::close_all(const std::string& origin, Clock::time_point deadline) {
  // Those under way are let finish first; then each is shut down for sending, and closed
  // once the server has closed its side too (or after a while): until then, a server
  // that counts the connections of a client still counts it.
  const Clock::time_point until = std::min(deadline, Clock::now() + kCloseWait);
  while (count(origin, Connection::State::connecting, false) > 0 && Clock::now() < until) {
    poll_once(nullptr, until);
  }
  std::vector<Connection*> all;
  std::vector<pollfd> sockets;
  for (const auto& c : connections_) {
    if (c->origin_ != origin) continue;
    all.push_back(c.get());
    const int fd = c->state_ == Connection::State::failed ? -1 : c->socket();
    if (fd >= 0 && ::shutdown(fd, SHUT_WR) == 0) sockets.push_back({fd, POLLIN, 0});
  }
  if (!all.empty()) note_lost();
  while (!sockets.empty()) {
    if (options_.stop) sockets.push_back({options_.stop->fd(), POLLIN, 0});
    const int ready = ::poll(sockets.data(), sockets.size(), milliseconds_until(until));
    if (options_.stop) sockets.pop_back();
    check_stop(options_.stop);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && Clock::now() >= until) break;
    std::erase_if(sockets, [](const pollfd& p) {
      if (p.revents == 0) return false;
      char scratch[4096];
      const ssize_t n = ::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    });
  }
  for (Connection* c : all) close(c);
  return !all.empty();
}

void Connections::drive() {
  int running = 0;
  if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) throw std::bad_alloc();
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Connection* connection = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &connection);
    if (!connection || connection->state_ != Connection::State::connecting) continue;
    if (message->data.result == CURLE_OK) {
      connection->state_ = Connection::State::ready;
    } else {
      connection->state_ = Connection::State::failed;
      connection->error_ = describe(message->data.result, connection->error_buffer_);
      // libcurl names the host it could not reach, which is the proxy's when there is one.
      constexpr std::string_view kFailed = "Failed to connect to ";
      if (message->data.result == CURLE_COULDNT_CONNECT &&
          !proxy_of(connection->origin_).address.empty() &&
          connection->error_.starts_with(kFailed)) {
        connection->error_.insert(kFailed.size(), "proxy ");
      }
    }
  }
}

void Connections::poll_once(curl_waitfd* extra, Clock::time_point until) {
  curl_waitfd fds[2];
  unsigned count = 0;
  if (extra) fds[count++] = *extra;
  if (options_.stop) fds[count++] = {options_.stop->fd(), CURL_WAIT_POLLIN, 0};
  // A turn of idle work, then a look without waiting; once there is none left, a wait
  // that libcurl shortens to its own next deadline.
  if (idle_ && !(*idle_)()) idle_ = nullptr;
  const int wait_ms = idle_ ? 0 : milliseconds_until(until);
  if (curl_multi_poll(multi_.get(), fds, count, wait_ms, nullptr) != CURLM_OK) {
    throw std::bad_alloc();
  }
  check_stop(options_.stop);
  if (extra) extra->revents = fds[0].revents;
  drive();
}

bool Connections::wait(const Connection& connection, bool writable, Clock::time_point until) {
  const short events = writable ? CURL_WAIT_POLLOUT : CURL_WAIT_POLLIN;
  curl_waitfd fd{connection.socket(), events, 0};
  for (;;) {
    poll_once(&fd, until);
    if (fd.revents != 0) return true;
    if (Clock::now() >= until) return false;
  }
}

bool Connections::alive(Connection& connection) {
  if (Clock::now() - connection.started_ > kMaxAge) return false;
  pollfd p{connection.socket(), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (!(p.revents & POLLIN)) return true;
  // Readable: over TLS that may be the server's session tickets, which a read takes in
  // and leaves nothing; anything else (the end, a reset, bytes) means it is done with.
  char byte;
  std::size_t received = 0;
  return connection.receive(&byte, 1, received) == Connection::Io::again;
}

void Connections::note_lost() {
  std::size_t others = 0;
  for (const auto& c : connections_) {
    others += c->ahead_ &&
              (c->state_ == Connection::State::connecting || c->state_ == Connection::State::ready);
  }
  ceiling_ = std::min(ceiling_, others);
  wanted_ = std::min(wanted_, ceiling_);
  quiet_ = 0;
}

std::size_t Connections::goal(const std::string& origin) const {
  // Over TLS a set-up takes two round trips or three against a request's one: two are
  // needed from the start.
  const std::size_t least = origin.starts_with("https:") ? 2 : 1;
  return std::min(std::max(wanted_, least), ceiling_);
}

std::size_t Connections::count(const std::string& origin, Connection::State state,
                               bool ahead_only) const {
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [&](const auto& c) {
        return c->origin_ == origin && c->state_ == state && (!ahead_only || c->ahead_);
      }));
}

Connection* Connections::hand_over(Connection* connection, bool crowded) {
  connection->state_ = Connection::State::in_use;
  connection->crowded_ = crowded || connections_.size() > 1;
  return connection;
}

Connection* Connections::take(const std::string& origin, bool fresh, Clock::time_point deadline,
                              std::string& error) {
  drive();
  // The request before's, perhaps closed below, or those closed for a fresh one.
  bool crowded = retired_ != nullptr;
  if (fresh) crowded = close_all(origin, deadline) || crowded;
  // Those that the server gave up, or that failed to be set up, go; the oldest ready
  // one that is alive serves.
  if (!fresh) {
    std::vector<Connection*> done_with;
    Connection* found = nullptr;
    for (const auto& c : connections_) {
      if (c->origin_ != origin) continue;
      if (c->state_ == Connection::State::failed) {
        done_with.push_back(c.get());
      } else if (c->state_ == Connection::State::ready && !found) {
        if (alive(*c)) {
          found = c.get();
        } else {
          done_with.push_back(c.get());
        }
      }
    }
    for (Connection* c : done_with) {
      const bool lost =
          c->state_ == Connection::State::failed || Clock::now() - c->started_ <= kMaxAge;
      close(c);
      if (lost) note_lost();
    }
    if (found) return hand_over(found, crowded);
  }
  // None ready: one more is started, and the first of them to be set up serves. The
  // connection before goes first, as without connections made ahead: a server that
  // limits the connections of a client may count it.
  close(retired_);
  const bool was_under_way = !fresh && count(origin, Connection::State::connecting, true) > 0;
  bool alone = std::none_of(connections_.begin(), connections_.end(),
                            [&](const auto& c) { return c->origin_ == origin; });
  Connection* own = start(origin, false);
  for (;;) {
    Connection* ready = nullptr;
    bool under_way = false;
    for (const auto& c : connections_) {
      if (c->origin_ != origin || (fresh && c.get() != own)) continue;
      if (c->state_ == Connection::State::ready && (!ready || c->started_ < ready->started_)) {
        ready = c.get();
      }
      under_way |= c->state_ == Connection::State::connecting;
    }
    if (ready) {
      if (ready->ahead_ && was_under_way && ahead_) wanted_ = std::min(goal(origin) + 1, ceiling_);
      return hand_over(ready, crowded);
    }
    if (own->state_ == Connection::State::failed && !under_way) {
      if (!alone) {
        // Perhaps refused for those made ahead (a limit on connections per client):
        // once more, with none of them left, as the request would go without them.
        close_all(origin, deadline);
        alone = true;
        own = start(origin, false);
        continue;
      }
      error = own->error_;
      close(own);
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - own->started_);
      error = "Connection timed out after " + std::to_string(elapsed.count()) + " milliseconds";
      close(own);
      return nullptr;
    }
    // Those made ahead that failed meanwhile go at once.
    for (const auto& c : connections_) {
      if (c.get() != own && c->origin_ == origin && c->state_ == Connection::State::failed) {
        Connection* lost = c.get();
        close(lost);
        note_lost();
        break;
      }
    }
    poll_once(nullptr, deadline);
  }
}

void Connections::request_sent(const std::string& page_origin) {
  close(retired_);
  if (!ahead_) return;
  std::vector<Connection*> elsewhere;
  for (const auto& c : connections_) {
    if (c->origin_ != page_origin && c->state_ != Connection::State::in_use) {
      elsewhere.push_back(c.get());
    }
  }
  for (Connection* c : elsewhere) close(c);
  if (++quiet_ >= kQuietRequests && ceiling_ < kMostAhead) {
    ++ceiling_;
    quiet_ = 0;
  }
  const std::size_t have = count(page_origin, Connection::State::connecting, false) +
                           count(page_origin, Connection::State::ready, false);
  for (std::size_t n = have; n < goal(page_origin); ++n) start(page_origin, true);
  drive();
}

void Connections::release(Connection* connection) {
  if (!connection) return;
  // Once the server has dropped one made ahead, it may count this one against a limit
  // too: it goes at once.
  if (!ahead_ || ceiling_ < kMostAhead) {
    close(connection);
    return;
  }
  close(retired_);
  retired_ = connection;
}

}  // namespace quorvel

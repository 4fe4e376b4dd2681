#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Brings ipv6_loopback_available() to every test that starts a server.
#include "tests/support/loopback.h"

namespace quorvel::test {

struct TlsFiles;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpRequest {
  std::string method, target, version;
  HttpHeaders headers;  // in order, names spelled as sent, values without surrounding blanks
  std::string body;     // as announced by Content-Length; requests rarely have one
  int connection = 0;   // the connection that carried it: 1 for the first accepted, and so on
  std::chrono::steady_clock::time_point received;  // when its head had been read

  // The first header of that name, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

namespace detail {
class ConnectionIo;
}

// What a handler writes its response through. The handler owns the wire: it may send
// anything, in as many pieces and with as many pauses as it likes.
class HttpConnection {
 public:
  HttpConnection(detail::ConnectionIo& io, bool close) : io_(io), close_(close) {}

  // Writes raw bytes. Does nothing once the peer has gone or the server is stopping.
  void send(std::string_view bytes);
  // Sleeps for `d`, but returns at once when the server stops.
  void pause(std::chrono::milliseconds d);
  // Ends the connection once the handler returns. Needed after a response whose end the
  // client can only see as the end of the connection (no Content-Length, not chunked).
  // Already set when the request asked for close, or was HTTP/1.0 without keep-alive.
  void close() { close_ = true; }
  bool closing() const { return close_; }
  // Ends the connection with a reset (RST) once the handler returns, not a close.
  void reset();

 private:
  detail::ConnectionIo& io_;
  bool close_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// Sends a whole response. Adds Content-Length for `body` unless `headers` already carry
// Content-Length or Transfer-Encoding, so a handler can lie about the length on purpose
// or answer HEAD with the length of a body it does not send.
void reply(HttpConnection& c, int status, std::string_view reason, const HttpHeaders& headers,
           std::string_view body);

// An HTTP or, given TLS files, HTTPS server on an ephemeral loopback port, serving each
// connection on its own thread and calling `handler` for every request. Requests that
// cannot be parsed get 400 (431 for an over-long head, 413 for a body over 1 MiB, 501
// for Transfer-Encoding) and the connection is closed; they are not recorded.
class LocalHttpServer {
 public:
  // Listens on 127.0.0.1, or ::1 when `ipv6`; throws std::system_error when it cannot,
  // std::runtime_error when the TLS files do not load. `tls` is read only here.
  explicit LocalHttpServer(HttpHandler handler, const TlsFiles* tls = nullptr, bool ipv6 = false);
  // Stops: wakes every wait and pause, closes the listener and every connection, and
  // joins all threads. A handler blocked elsewhere than in send() or pause() delays it.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", "https://[::1]:PORT" and so on; no trailing slash.
  std::string base_url() const;
  // Copies of all requests so far, in the order they arrived. A request is recorded
  // before its handler runs.
  std::vector<HttpRequest> requests() const;
  // Connections accepted so far, including TLS ones whose handshake then failed.
  int connections() const;
  // From now on, a connection on which no request has arrived `limit` after its accept
  // (or after the previous response) is closed, as servers close idle connections.
  void close_idle_after(std::chrono::milliseconds limit);
  // From now on, a connection accepted while `limit` others are open (the server closes
  // one after its last answer, once the client has closed it too) is reset at once, as a
  // limit on connections per client does; refused() counts them, connections() too.
  void limit_connections(int limit);
  int refused() const;
  // Connections the server has ended (after its last answer: its close, then reading
  // until the client's), and of those, the ones that the client reset rather than closed,
  // or sent more than its FIN on after the server's close: a server that closes its
  // socket at once, as nginx does, answers such bytes with a reset.
  int ended() const;
  int resets() const;
  // Calls `hook` on each connection's thread once it is accepted, before the TLS
  // handshake and before anything is read. Set it before any client connects.
  void on_accept(std::function<void()> hook);
  // While on, the listener drops the first packet of every new connection, so that a
  // connect to the server never completes (the client's kernel keeps trying).
  // Connections accepted before stay as they are.
  void black_hole(bool on);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::test

#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http_client/exchange.h"
#include "http_client/proxy.h"
#include "http_client/request.h"

namespace quorvel {

class Connections;

// A connection that libcurl has set up whole (name lookup, TCP, TLS with the certificate
// chain and host name verified, a proxy's tunnel) and handed over: the request and its
// answer go through send() and receive().
class Connection {
 public:
  using Io = Wire::Io;

  // Sends from `bytes`; `sent` says how many went. `again`: wait until writable.
  Io send(std::string_view bytes, std::size_t& sent);
  // Receives into `buffer`; `received` says how many came. `again`: wait until readable
  // (only then: TLS may hold bytes already read from the socket). `closed`: the server
  // has closed its side.
  Io receive(char* buffer, std::size_t size, std::size_t& received);
  int socket() const;
  // Whether it was set up before its request asked for it.
  bool made_ahead() const { return ahead_; }
  // Whether other connections to its server were open when it was handed over: a server
  // that limits the connections of a client may have dropped it for them.
  bool crowded() const { return crowded_; }
  // What the last `failed` was, as libcurl words it.
  const std::string& error() const { return error_; }

 private:
  friend class Connections;
  using Clock = std::chrono::steady_clock;
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };

  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::string origin_;
  Clock::time_point started_;
  enum class State { connecting, ready, failed, in_use } state_ = State::connecting;
  bool ahead_ = false;  // made before a request asked for it
  bool crowded_ = false;
  std::string error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// A connection handed over by `connections`, as an exchange talks through it.
class ConnectionWire : public Wire {
 public:
  ConnectionWire(Connection& connection, Connections& connections)
      : connection_(connection), connections_(connections) {}
  Io send(std::string_view bytes, std::size_t& sent) override;
  Io receive(char* buffer, std::size_t size, std::size_t& received) override;
  bool wait(bool writable, Clock::time_point until) override;
  std::string error() const override { return connection_.error(); }

 private:
  Connection& connection_;
  Connections& connections_;
};

// Where a request's connection goes: "http://host:port" or "https://host:port", the
// host in ASCII form, the port always written. Connections serve only their own origin.
std::string origin_of(std::string_view scheme, std::string_view host, long port);

// The connections of a crawl's requests, all set up by libcurl in one multi handle
// (CURLOPT_CONNECT_ONLY), some of them ahead of need.
//
// Every request still gets a connection of its own; only the moment it is set up
// changes. Once a request has gone out, connections to its page's origin are started
// beside it, so that one is set up whole when the next request starts: a TCP and TLS
// set-up costs two round trips or three, a request one. As many are kept being set up
// as keep the pace, never more than kMostAhead: one at first (two over TLS), one more
// each time a request had to wait for one made ahead. A connection made ahead is handed over only
// while it is younger than kMaxAge and the server has neither closed it nor spoken on
// it; otherwise it is closed and never waited for. A server that refuses or drops
// connections made ahead (a limit on connections per client) makes the crawl keep
// fewer, down to none, and try one more again after kQuietRequests requests without
// such a loss. TLS sessions are shared between the connections, so that each resumes
// the one before.
//
// The connection of the request before is closed once the next request has gone out,
// so that closing it overlaps the server's work instead of preceding the request.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMostAhead = 3;
  // Servers close idle connections after 5 to 60 s (Apache's and nginx's defaults: 20 s
  // and 60 s for a request head; some proxies 5 s). Below the shortest, a connection
  // made ahead is never met by such a close.
  static constexpr std::chrono::milliseconds kMaxAge{3000};
  static constexpr int kQuietRequests = 16;
  // The longest wait for a server to close its side of the connections given up before
  // a request goes again alone.
  static constexpr std::chrono::milliseconds kCloseWait{1000};
  // The most reads of 16 KiB taken off a connection as it closes: the rest of an error
  // page's body that the crawl did not want, say, without waiting for more of it.
  static constexpr int kDrainReads = 64;

  // `ahead` off: each connection is set up when its request asks for it.
  Connections(const HttpOptions& options, bool ahead);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A connection to `origin`: one made ahead that is ready and alive, else the first to
  // be set up of those under way and one started now. `fresh`: only one started now,
  // with every other connection to `origin` closed first, as without any made ahead.
  // Null when none could be set up by `deadline`, with `error` saying why. Throws
  // Interrupted once a stop is requested.
  Connection* take(const std::string& origin, bool fresh, Clock::time_point deadline,
                   std::string& error);
  // Once the request on `connection` has gone out: closes the connection of the request
  // before, then starts connections ahead to `page_origin`, the origin of the page
  // requested (a redirect's hop may go elsewhere), and drops those to other origins.
  void request_sent(const std::string& page_origin);
  // The request on `connection` is over. Its connection closes at the next
  // request_sent, or at once when nothing is made ahead or the server has dropped one
  // made ahead.
  void release(Connection* connection);

  // Waits until `connection`'s socket is readable (or writable), while the others' set-up
  // goes on and the idle work runs, or until `until`. False when time is up first.
  // Throws Interrupted once a stop is requested.
  bool wait(const Connection& connection, bool writable, Clock::time_point until);
  // Work to do while waiting, until it says none is left; null for none.
  void set_idle_work(const IdleWork* idle) { idle_ = idle; }
  // The proxy that connections to `origin` go through (its address "" for none), from
  // the environment as curl reads it, looked up once per origin: a plain-HTTP request to
  // a proxy is written with the whole address and the proxy's credentials.
  const Proxy& proxy_of(const std::string& origin);

 private:
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
  };
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  Connection* start(const std::string& origin, bool ahead);
  // Closes every connection to `origin`, waiting for the server to close its side (at
  // most kCloseWait, and not past `deadline`), as one made ahead was lost. False when
  // there was none.
  bool close_all(const std::string& origin, Clock::time_point deadline);
  // Marks `connection` in use and notes whether others were open beside it (`crowded`:
  // one was when the take began).
  Connection* hand_over(Connection* connection, bool crowded);
  // Closes `connection`, having read what the server sent after the answer.
  void close(Connection* connection);
  void drain(Connection& connection);
  // Drives the set-up of every connection under way, without waiting.
  void drive();
  // One wait on libcurl's sockets, the stop's descriptor and `extra` (if any), at most
  // until `until`, after a turn of idle work (which makes it a look without waiting).
  void poll_once(curl_waitfd* extra, Clock::time_point until);
  bool alive(Connection& connection);
  // A connection made ahead was refused or dropped by the server.
  void note_lost();
  std::size_t count(const std::string& origin, Connection::State state, bool ahead_only) const;
  // How many to keep under way or ready for `origin`.
  std::size_t goal(const std::string& origin) const;

  const HttpOptions options_;
  const bool ahead_;
  std::size_t wanted_ = 1;            // connections to keep under way or ready
  std::size_t ceiling_ = kMostAhead;  // lowered when the server refuses them
  int quiet_ = 0;                     // requests since the last one lost
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_;
  std::unordered_map<std::string, Proxy> proxies_;        // by origin
  std::vector<std::unique_ptr<Connection>> connections_;  // the easy handles go first
  Connection* retired_ = nullptr;  // the request before's, to close once the next is out
  const IdleWork* idle_ = nullptr;
};

}  // namespace quorvel

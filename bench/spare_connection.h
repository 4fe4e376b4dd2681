#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include "common/socket.h"

namespace quorvel {

// Where a socket connects, as libcurl describes it.
struct SocketTarget {
  int family = 0, socktype = 0, protocol = 0;
  socklen_t length = 0;
  sockaddr_storage address{};
  bool operator==(const SocketTarget& other) const {
    return family == other.family && socktype == other.socktype && protocol == other.protocol &&
           length == other.length && std::memcmp(&address, &other.address, length) == 0;
  }
};

// The next request's connection, opened while the current one runs: the pre-connect
// floor of bench/floor_fetch, and how quorvel-scan worked before it set connections up
// whole.
//
// Every request still gets a connection of its own; only the moments its connection is
// opened and closed change. Once a request is on its way, its connection set up (TLS
// included), a second connection to the address it uses is started beside it (a
// non-blocking connect). The next time libcurl asks for that address it gets this
// spare, its handshake done, instead of waiting a round trip for a new one: a crawl
// behind a 20 ms round trip took 21 ms a page instead of 41. The connection of the
// request before, which libcurl closes as that request ends, is closed at the same
// moment, just before the spare is opened. Both cost the processor a share of the
// exchange with the server (on loopback, the whole of it), which then overlaps the
// server's work on the request instead of preceding it. The server sees at most one
// idle connection beside the one in use.
//
// A spare is handed over only when its connect has completed without error, the server
// has neither closed it nor sent anything on it, and it is younger than kMaxAge;
// otherwise it is closed and libcurl gets a new socket, as without a spare. The spare
// goes with this object.
class SpareConnection {
 public:
  // Servers close idle connections after 5 to 60 s (Apache's and nginx's defaults: 20 s
  // and 60 s for a request head; some proxies 5 s). Below the shortest, a spare is never
  // met by such a close; a step longer than this loses only the round trip it saves.
  static constexpr std::chrono::milliseconds kMaxAge{3000};

  // Installs the socket callbacks on `easy`, for every later transfer; this object must
  // outlive them.
  void attach(CURL* easy);
  // Notes where the next spare goes: to be called once a connection is set up, with
  // the peer's address and port (libcurl's pre-request callback).
  void connected(const char* ip, int port);
  // To be called once the request has gone out: closes the connection that libcurl let
  // go of last, then opens the spare that `connected` noted, if any.
  void open_spare();
  bool spare_wanted() const { return wanted_.has_value(); }
  // Whether the last socket handed to libcurl was a spare.
  bool last_was_spare() const { return handed_ != CURL_SOCKET_BAD; }
  // The next socket libcurl asks for is a new one, even if a spare would serve.
  void skip_once() { skip_once_ = true; }

 private:
  using Clock = std::chrono::steady_clock;

  using Target = SocketTarget;

  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int socket_options(void* self, curl_socket_t fd, curlsocktype purpose);
  static int close_socket(void* self, curl_socket_t fd);

  curl_socket_t hand_over(const Target& target);
  bool spare_ready() const;
  void start_spare(const Target& target);

  // The sockets handed to libcurl for the connection being set up (two when it tries
  // an IPv6 and an IPv4 address at once), so that the one it keeps is known.
  static constexpr std::size_t kMaxTried = 4;
  struct Tried {
    curl_socket_t fd = CURL_SOCKET_BAD;
    Target target;
  };
  Tried tried_[kMaxTried];
  std::size_t tried_count_ = 0;

  // The target `connected` found, for `open_spare`.
  std::optional<Target> wanted_;
  // The connection that libcurl let go of last, to be closed by `open_spare`; one it
  // lets go of before that call closes the one before at once.
  Socket closed_;
  Socket spare_;
  Target spare_target_;
  Clock::time_point spare_started_;
  // The last socket libcurl got, when it was a spare (already connected); else none.
  curl_socket_t handed_ = CURL_SOCKET_BAD;
  bool skip_once_ = false;
};

}  // namespace quorvel

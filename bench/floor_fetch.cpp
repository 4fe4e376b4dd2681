// The floor for a crawl: what the requests of a crawl cost on their own. Reads a list
// of addresses (one a line: the requests that quorvel-scan made, in its order) and
// fetches each in turn with libcurl as quorvel-scan does (one easy handle, the crawl's
// own request options from http_client/request_options.h, redirects followed),
// reads every body to its end and does nothing else with it: no decoding, no parsing,
// no report. With --preconnect, the next request's TCP connection is opened while the
// current one runs (bench/spare_connection.h, quorvel-scan's former way).
// With --prehandshake, N connections to the origin of the current request are kept
// being set up whole (name lookup, TCP, TLS verified) ahead of the requests, each
// carrying one request written and read by hand; no redirects are followed.
//
//   floor_fetch [--preconnect | --prehandshake [N]] [--cacert FILE] ADDRESS_FILE
//
// Prints the requests made, how many failed or ended in an HTTP error, the body bytes
// and the seconds taken.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/spare_connection.h"
#include "http_client/request_options.h"

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct GlobalCurl {
  GlobalCurl() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~GlobalCurl() { curl_global_cleanup(); }
  GlobalCurl(const GlobalCurl&) = delete;
  GlobalCurl& operator=(const GlobalCurl&) = delete;
};

struct Totals {
  std::size_t failed = 0;
  std::size_t body_bytes = 0;
};

// Counts the body and drops it.
size_t discard(char*, size_t size, size_t count, void* bytes) {
  *static_cast<size_t*>(bytes) += size * count;
  return size * count;
}

// Opens the spare once a connection is set up (closing the connection before, which
// libcurl let go of): a bare loop has no moment between a request going out and its
// answer, as quorvel-scan's request has.
int on_connected(void* spare_ptr, char* peer_ip, char*, int peer_port, int) {
  auto* spare = static_cast<quorvel::SpareConnection*>(spare_ptr);
  spare->connected(peer_ip, peer_port);
  spare->open_spare();
  return CURL_PREREQFUNC_OK;
}

// The plain and pre-connect floors: one easy handle, libcurl's own loop.
Totals fetch_with_easy(const std::vector<std::string>& addresses,
                       const quorvel::HttpOptions& options, bool preconnect) {
  Totals totals;
  quorvel::SpareConnection spare;  // outlives the handle, whose sockets it closes
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    totals.failed = addresses.size();
    return totals;
  }
  CURL* h = easy.get();
  quorvel::set_request_options(h, options);
  // What the crawl does by itself, libcurl does here: redirects, the overall limit.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &totals.body_bytes);
  if (preconnect) {
    spare.attach(h);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &spare);
  }
  for (const std::string& address : addresses) {
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 400) {
      ++totals.failed;
    }
  }
  return totals;
}

// --- The pre-handshake floor ---------------------------------------------------------

// What a GET on a connection of its own needs from an address.
struct Target {
  std::string origin;  // scheme://host:port/, what a connection is set up to
  bool https = false;
  std::string host;    // the Host header: the port only when the address names one
  std::string target;  // path and query, as given
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string value = text;
  curl_free(text);
  return value;
}

std::optional<Target> parse_target(const std::string& address) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  Target t;
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  const std::string port = url_part(url.get(), CURLUPART_PORT);
  const std::string default_port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if ((scheme != "http" && scheme != "https") || host.empty()) return std::nullopt;
  t.https = scheme == "https";
  t.origin = scheme + "://" + host + ":" + default_port + "/";
  t.host = port.empty() ? host : host + ":" + port;
  t.target = url_part(url.get(), CURLUPART_PATH);
  if (t.target.empty()) t.target = "/";
  const std::string query = url_part(url.get(), CURLUPART_QUERY);
  if (!query.empty()) t.target += "?" + query;
  return t;
}

// A connection set up ahead: an easy handle with CONNECT_ONLY in the multi handle, from
// its start until its request is read. libcurl finds a connect-only connection for
// curl_easy_send and curl_easy_recv only while its handle is in the multi handle, and
// closes it when the handle is taken out.
class Connection {
 public:
  enum class State { setting_up, ready, failed };

  Connection(CURLM* multi, CURLSH* share, const quorvel::HttpOptions& options,
             const std::string& origin)
      : multi_(multi), origin_(origin), easy_(curl_easy_init()) {
    if (!easy_) {
      fail("no easy handle");
      return;
    }
    CURL* h = easy_.get();
    quorvel::set_request_options(h, options);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    // A connection with FORBID_REUSE is closed as soon as its transfer is done, which for
    // CONNECT_ONLY is once it is set up; connect-only connections are never reused.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
    curl_easy_setopt(h, CURLOPT_URL, origin_.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    error_[0] = '\0';
    if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
      fail("not added to the multi handle");
      return;
    }
    added_ = true;
  }
  ~Connection() {
    if (added_) curl_multi_remove_handle(multi_, easy_.get());
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The outcome of the set-up, from the multi handle's message.
  void done(CURLcode result) {
    if (result == CURLE_OK) {
      state_ = State::ready;
    } else {
      fail(error_[0] ? error_ : curl_easy_strerror(result));
    }
  }
  State state() const { return state_; }
  const std::string& origin() const { return origin_; }
  const std::string& error() const { return failure_; }
  CURL* easy() const { return easy_.get(); }

 private:
  void fail(const char* why) {
    state_ = State::failed;
    failure_ = why;
  }

  CURLM* multi_;
  std::string origin_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  bool added_ = false;
  State state_ = State::setting_up;
  std::string failure_;
  char error_[CURL_ERROR_SIZE];
};

// The connections being set up ahead, all in one multi handle, with one share handle
// for the name lookups and the TLS sessions so that later connections resume.
class ConnectionsAhead {
 public:
  ConnectionsAhead(const quorvel::HttpOptions& options, int ahead)
      : options_(options), ahead_(ahead) {
    share_.reset(curl_share_init());
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    multi_.reset(curl_multi_init());
  }

  // How many are kept being set up to an origin: the given count, else one over plain
  // TCP (its set-up takes a round trip, as a request does) and three over TLS. There a
  // set-up takes two round trips to the request's one: the connection started as a
  // request goes out is needed two requests later, with nothing to spare for the
  // processor's share of the handshake; a third leaves that room.
  int ahead_for(const Target& t) const { return ahead_ > 0 ? ahead_ : t.https ? 3 : 1; }

  // Drops the connections to other origins and starts new ones to `t`'s until as many
  // as it wants are set up or being set up.
  void keep_ahead(const Target& t) {
    std::erase_if(pending_, [&](const auto& c) { return c->origin() != t.origin; });
    while (pending_.size() < static_cast<std::size_t>(ahead_for(t))) {
      pending_.push_back(
          std::make_unique<Connection>(multi_.get(), share_.get(), options_, t.origin));
    }
  }

  // The oldest connection to `t`'s origin that is ready, driving the multi handle until
  // one is. A failed set-up is dropped and replaced; once as many have failed as are
  // kept ahead, the request is given up and `error` says why.
  std::unique_ptr<Connection> take_ready(const Target& t, std::string& error) {
    keep_ahead(t);
    int failures = 0;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        if ((*it)->state() == Connection::State::failed) {
          error = (*it)->error();
          ++failures;
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      if (failures >= ahead_for(t)) return nullptr;
      keep_ahead(t);
      const auto ready = std::find_if(pending_.begin(), pending_.end(), [](const auto& c) {
        return c->state() == Connection::State::ready;
      });
      if (ready != pending_.end()) {
        std::unique_ptr<Connection> taken = std::move(*ready);
        pending_.erase(ready);
        return taken;
      }
      wait(CURL_SOCKET_BAD, 0, 1000);
    }
  }

  // Waits at most `timeout_ms` for `fd` (none: CURL_SOCKET_BAD) to be ready for
  // `events` (CURL_WAIT_POLLIN, CURL_WAIT_POLLOUT) or for the set-ups to need
  // driving, drives them, and says whether `fd` is ready.
  bool wait(curl_socket_t fd, short events, int timeout_ms) {
    curl_waitfd extra{fd, events, 0};
    curl_multi_poll(multi_.get(), fd == CURL_SOCKET_BAD ? nullptr : &extra,
                    fd == CURL_SOCKET_BAD ? 0 : 1, timeout_ms, nullptr);
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Connection* c = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &c);
      if (c) c->done(message->data.result);
    }
    return extra.revents != 0;
  }

 private:
  const quorvel::HttpOptions& options_;
  const int ahead_;
  // The share handle outlives every easy handle that uses it, the multi handle every
  // easy handle in it.
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::vector<std::unique_ptr<Connection>> pending_;
};

// Writes the GET for `t` on a ready connection, starts the connection that takes its
// place among those set up ahead, and reads the answer until the server closes the
// connection. Adds the body's bytes; returns false, with `error`, for a failure or a
// status of 400-599.
bool fetch_on(ConnectionsAhead& ahead, const Connection& c, const Target& t,
              const quorvel::HttpOptions& options, std::size_t& body_bytes, std::string& error) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c.easy(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    error = "no socket";
    return false;
  }
  const std::string request = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.host +
                              "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
                              "Accept-Encoding: gzip, deflate\r\nConnection: close\r\n\r\n";
  const int wait_ms = static_cast<int>(options.timeout_seconds * 1000 + 0.5);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.max_request_seconds));
  // Waits for `fd` while the other connections' set-ups go on; false once a wait for
  // data has lasted the time-out, or the request its overall limit.
  auto wait_for = [&](short events) {
    const auto give_up = std::min(Clock::now() + std::chrono::milliseconds(wait_ms), deadline);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) return false;
      if (ahead.wait(fd, events, static_cast<int>(left))) return true;
    }
  };

  for (std::size_t sent = 0; sent < request.size();) {
    std::size_t n = 0;
    const CURLcode result =
        curl_easy_send(c.easy(), request.data() + sent, request.size() - sent, &n);
    if (result == CURLE_AGAIN) {
      if (!wait_for(CURL_WAIT_POLLOUT)) {
        error = "timed out sending the request";
        return false;
      }
    } else if (result != CURLE_OK) {
      error = curl_easy_strerror(result);
      return false;
    }
    sent += n;
  }
  // Once the request is out, as the crawl does: N connections are then in set-up for
  // the whole of the request, and over plain TCP the one started now is ready when the
  // next request starts.
  ahead.keep_ahead(t);

  std::string head;  // up to the blank line; then only the body is counted
  bool head_done = false;
  std::size_t body = 0;
  std::vector<char> buffer(std::size_t{64} << 10);
  for (;;) {
    std::size_t n = 0;
    const CURLcode result = curl_easy_recv(c.easy(), buffer.data(), buffer.size(), &n);
    if (result == CURLE_AGAIN) {
      // Over TLS, nothing is left decrypted in the library once it asks for more.
      if (!wait_for(CURL_WAIT_POLLIN)) {
        error = "timed out reading the answer";
        return false;
      }
      continue;
    }
    if (result != CURLE_OK) {
      error = curl_easy_strerror(result);
      return false;
    }
    if (n == 0) break;  // the server closed the connection: the answer is complete
    if (head_done) {
      body += n;
      continue;
    }
    head.append(buffer.data(), n);
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      head_done = true;
      body += head.size() - end - 4;
      head.resize(end);
    }
  }
  body_bytes += body;
  // "HTTP/1.1 200 OK": the status is the three digits after the first space.
  const auto space = head.find(' ');
  const int status =
      head_done && space != std::string::npos ? std::atoi(head.substr(space + 1, 3).c_str()) : 0;
  if (status < 100 || status > 599) {
    error = "no status line";
    return false;
  }
  if (status >= 400) {
    error = "HTTP " + std::to_string(status);
    return false;
  }
  return true;
}

Totals fetch_prehandshaken(const std::vector<std::string>& addresses,
                           const quorvel::HttpOptions& options, int ahead_count) {
  Totals totals;
  ConnectionsAhead ahead(options, ahead_count);
  for (const std::string& address : addresses) {
    std::string error;
    bool ok = false;
    if (const std::optional<Target> t = parse_target(address)) {
      if (const std::unique_ptr<Connection> c = ahead.take_ready(*t, error)) {
        ok = fetch_on(ahead, *c, *t, options, totals.body_bytes, error);
      }  // the connection closes here, its handle taken out of the multi handle
    } else {
      error = "not an http or https address";
    }
    if (!ok) {
      ++totals.failed;
      std::fprintf(stderr, "floor_fetch: %s: %s\n", address.c_str(), error.c_str());
    }
  }
  return totals;
}

int usage() {
  std::fputs(
      "usage: floor_fetch [--preconnect | --prehandshake [N]] [--cacert FILE] ADDRESS_FILE\n"
      "  --preconnect     open the next request's connection while the current one runs\n"
      "  --prehandshake   keep N connections (at most 3; default 3 over https, 1 over http)\n"
      "                   being set up whole ahead, one request on each; no redirects\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ca_file = nullptr;
  enum class Mode { plain, preconnect, prehandshake } mode = Mode::plain;
  int ahead = 0;  // the scheme's default
  int arg = 1;
  if (argc > arg && std::strcmp(argv[arg], "--preconnect") == 0) {
    mode = Mode::preconnect;
    ++arg;
  } else if (argc > arg && std::strcmp(argv[arg], "--prehandshake") == 0) {
    mode = Mode::prehandshake;
    ++arg;
    // A count only when an address file still follows it.
    if (argc > arg + 1 && std::strlen(argv[arg]) == 1 && argv[arg][0] >= '0' &&
        argv[arg][0] <= '9') {
      ahead = argv[arg][0] - '0';
      if (ahead < 1 || ahead > 3) return usage();
      ++arg;
    }
  }
  if (argc > arg + 1 && std::strcmp(argv[arg], "--cacert") == 0) {
    ca_file = argv[arg + 1];
    arg += 2;
  }
  if (argc != arg + 1) return usage();
  std::vector<std::string> addresses;
  std::ifstream in(argv[arg]);
  if (!in) return usage();
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) addresses.push_back(line);

  const GlobalCurl global;
  quorvel::HttpOptions options;
  if (ca_file) options.ca_file = ca_file;
  const auto start = Clock::now();
  const Totals totals = mode == Mode::prehandshake
                            ? fetch_prehandshaken(addresses, options, ahead)
                            : fetch_with_easy(addresses, options, mode == Mode::preconnect);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%zu requests, %zu failed, %zu body bytes, %.3f s\n", addresses.size(), totals.failed,
              totals.body_bytes, seconds);
  return 0;
}

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class StopRequest;

struct HttpOptions {
  double timeout_seconds = 10;                         // connect, and each wait for data
  double max_request_seconds = 300;                    // one request, its redirects included
  std::size_t max_body_bytes = std::size_t{64} << 20;  // one body, as decoded
  std::string ca_file;                                 // PEM bundle; empty for the system store
  std::vector<std::string> resolve;  // HOST:PORT:ADDRESS pins, as curl's --resolve
  // Sets connections up ahead of their requests (Connections). Not with a pause: the
  // connections would sit idle through it.
  bool preconnect = true;
  double pause_seconds = 0;  // from the end of one request to the start of the next
  // Once requested, the request in progress or the pause is abandoned: fetching throws
  // Interrupted. None for the window, whose scans run to their end.
  const StopRequest* stop = nullptr;
};

// The outcome of one GET (redirects followed). `ok` is false for every failure,
// statuses 400-599 included; `error` then describes it.
struct FetchResult {
  bool ok = false;
  std::string body;
  std::string content_type;
  std::string error;
  std::string last_modified;  // the answer's Last-Modified as sent; "" if none
  // Where the answer came from: the address of the last hop, once redirects have been
  // followed; "" when none was (the address itself).
  std::string final_address;
};

// An HTTP date (any of its three forms) as a W3C date-time in UTC
// ("1994-11-15T08:12:31+00:00"); "" when it is none.
std::string w3c_date_time(const std::string& http_date);

// Work to do while a request waits for the network: each call does a little of it,
// and says whether any is left.
using IdleWork = std::function<bool()>;

// Where the crawl gets its pages from: the network, or generated pages in tests.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual FetchResult fetch(const std::string& address) = 0;
  // Waits until the next request may go (the pause between requests), doing some of
  // `idle` meanwhile; to be called before the request's progress line is written.
  virtual void wait_turn(const IdleWork& /*idle*/) {}
  // The same, doing some of `idle` while the request waits; what is left of it is the
  // caller's. Fetches alone unless the source waits for a network.
  virtual FetchResult fetch_while(const std::string& address, const IdleWork& /*idle*/) {
    return fetch(address);
  }
};

// Fetches over HTTP/HTTPS: a new connection for every request, set up by libcurl (ahead
// of the request unless `options.preconnect` is off), and our own HTTP/1.1 exchange on
// it. Throws Interrupted from a wait or a fetch once `options.stop` is requested.
std::unique_ptr<PageSource> make_http_source(const HttpOptions& options);

}  // namespace quorvel

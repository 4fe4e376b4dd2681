#include "http_client/request.h"

#include <curl/curl.h>

#include <ctime>
#include <optional>
#include <string_view>

#include "common/address.h"
#include "common/stop_request.h"
#include "http_client/connections.h"
#include "http_client/cookie_jar.h"
#include "http_client/exchange.h"
#include "http_client/get_request.h"
#include "http_client/response_reader.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 30;

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_failure_status(int status) {
  return status >= 400 && status <= 599;
}

// A redirect or a failure needs nothing of the answer beyond its head.
bool head_is_enough(const ResponseHead& head) {
  return (is_redirect_status(head.status) && head.location) || is_failure_status(head.status);
}

std::string status_description(const ResponseHead& head, const std::string& address) {
  std::string text = "HTTP " + std::to_string(head.status);
  if (!head.reason.empty()) text.append(" ").append(head.reason);
  return text + ": " + mask_password(address);
}

template <class Duration>
Clock::duration to_clock(Duration d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

class HttpPageSource : public PageSource {
 public:
  explicit HttpPageSource(const HttpOptions& options)
      : timeout_(to_clock(std::chrono::duration<double>(options.timeout_seconds))),
        max_request_time_(to_clock(std::chrono::duration<double>(options.max_request_seconds))),
        max_body_bytes_(options.max_body_bytes),
        pause_(to_clock(std::chrono::duration<double>(options.pause_seconds))),
        stop_(options.stop),
        // Not with a pause: a connection made ahead would sit idle through it.
        connections_(options, options.preconnect && pause_ == Clock::duration::zero()) {}

  void wait_turn(const IdleWork& idle) override {
    check_stop(stop_);
    if (!last_end_) return;
    const Clock::time_point until = *last_end_ + pause_;
    bool more = static_cast<bool>(idle);
    while (more && Clock::now() < until) more = idle();
    pause_until(until, stop_);
  }

  FetchResult fetch(const std::string& address) override { return fetch_while(address, {}); }

  FetchResult fetch_while(const std::string& address, const IdleWork& idle) override {
    check_stop(stop_);
    connections_.set_idle_work(idle ? &idle : nullptr);
    // The caller's, gone after this, also when the fetch is abandoned.
    struct Forget {
      Connections& connections;
      ~Forget() { connections.set_idle_work(nullptr); }
    } forget{connections_};
    FetchResult result = fetch_chain(address);
    last_end_ = Clock::now();
    return result;
  }

 private:
  // One request and its redirects.
  FetchResult fetch_chain(const std::string& address) {
    FetchResult result;
    CookieJar cookies;  // for this chain alone
    std::string current = address;
    std::optional<RequestTarget> first;
    const Clock::time_point deadline = Clock::now() + max_request_time_;
    for (int redirects = 0;; ++redirects) {
      ParsedTarget parsed = parse_request_target(current);
      if (!parsed.target) {
        result.error = std::move(parsed.error);
        return result;
      }
      const RequestTarget& target = *parsed.target;
      if (!first) first = target;
      const std::string cookie_address = target.scheme + "://" + target.host_header + target.target;
      // A plain-HTTP request goes to a proxy whole; an HTTPS one through its tunnel.
      const Proxy& proxy = connections_.proxy_of(target.origin);
      const bool via_proxy = target.scheme == "http" && !proxy.address.empty();
      const std::string request =
          get_request(target, same_origin(*first, target),
                      cookies.header_for(cookie_address, std::chrono::system_clock::now()),
                      via_proxy ? &proxy : nullptr);
      std::optional<ResponseReader> reader;
      if (!hop(target.origin, first->origin, request, deadline, reader, result.error)) {
        return result;
      }
      const ResponseHead& head = reader->head();
      for (const std::string& value : head.set_cookies) {
        cookies.take(value, cookie_address, std::chrono::system_clock::now());
      }
      if (is_redirect_status(head.status) && head.location) {
        if (redirects == kMaxRedirects) {
          result.error = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
          return result;
        }
        current = resolve_reference(current, *head.location);
        continue;
      }
      if (is_failure_status(head.status)) {
        result.error = status_description(head, current);
        return result;
      }
      result.ok = true;
      if (redirects > 0) result.final_address = std::move(current);
      result.body = reader->take_body();
      result.content_type = head.content_type;
      result.last_modified = head.last_modified;
      return result;
    }
  }

  // One request without following redirects: false with `error` set on failure. A
  // connection made ahead that the server gave up just as the request went out, or one
  // that a server limiting the connections of a client dropped for the others open
  // beside it, costs no failure when no answer has come: the request goes again on a new
  // connection alone, as it would have gone without any made ahead (twice at most, as
  // the server may still count those just closed).
  bool hop(const std::string& origin, const std::string& page_origin, const std::string& request,
           Clock::time_point deadline, std::optional<ResponseReader>& reader, std::string& error) {
    for (int attempt = 0;; ++attempt) {
      reader.emplace(max_body_bytes_);
      const ExchangeLimits limits{timeout_, deadline, Clock::now()};
      Connection* connection = connections_.take(origin, attempt > 0, deadline, error);
      if (!connection) return false;
      ExchangeResult result;
      {
        ConnectionWire wire(*connection, connections_);
        if (send_request(wire, request, limits, result)) {
          connections_.request_sent(page_origin);
          read_answer(wire, *reader, limits, &head_is_enough, result);
        }
      }
      const bool for_the_others = connection->made_ahead() || connection->crowded();
      connections_.release(connection);
      if (result.error.empty()) return true;
      if (attempt == 2 || !for_the_others || reader->answered() || result.timed_out) {
        error = std::move(result.error);
        return false;
      }
    }
  }

  Clock::duration timeout_;
  Clock::duration max_request_time_;
  std::size_t max_body_bytes_;
  Clock::duration pause_;
  const StopRequest* stop_;                    // none in the window
  std::optional<Clock::time_point> last_end_;  // of the last request, for the pause
  Connections connections_;
};

}  // namespace

std::string w3c_date_time(const std::string& http_date) {
  if (http_date.empty()) return {};
  const std::time_t when = curl_getdate(http_date.c_str(), nullptr);
  std::tm utc{};
  if (when == -1 || !gmtime_r(&when, &utc)) return {};
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return std::string(text, n);
}

std::unique_ptr<PageSource> make_http_source(const HttpOptions& options) {
  return std::make_unique<HttpPageSource>(options);
}

}  // namespace quorvel

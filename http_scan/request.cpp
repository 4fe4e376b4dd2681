#include "http_scan/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/address.h"
#include "common/host_name.h"
#include "common/stop_request.h"
#include "common/text.h"
#include "http_scan/request_options.h"
#include "http_scan/spare_connection.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 30;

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

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The easy handle's membership of the multi handle, for one transfer.
class Transfer {
 public:
  Transfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_;
};

// A header line's blanks, and the line end that libcurl leaves on it.
std::string_view trim_header(std::string_view text) {
  return trim_any(text, " \t\r\n");
}

// The host of an address as written, brackets kept.
std::string_view host_of(std::string_view address) {
  return split_authority(network_location(address)).host;
}

// libcurl converts international names by the process's locale, which a program started
// in the C locale does not have, so the URL gets the ASCII form from us. False when the
// name has no such form.
bool with_ascii_host(std::string& url) {
  const std::string_view host = host_of(url);
  if (host.empty() || host.starts_with('[')) return true;
  std::optional<std::string> ascii = ascii_host_name(host);
  if (!ascii) return false;
  if (*ascii != host)
    url.replace(static_cast<std::size_t>(host.data() - url.data()), host.size(), *ascii);
  return true;
}

constexpr const char* kOutOfMemory = "Out of memory";

std::string body_limit_description(std::size_t limit) {
  return "Response body larger than " + size_text(limit, "bytes");
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one response (one hop) brought back.
struct Hop {
  std::string status_line;
  std::string location;
  std::string content_type;
  bool has_location = false;
  std::string body;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity;
  bool connected = false;
  // Why a callback stopped the transfer, if one did. Noted without allocating, since the
  // callbacks must not throw.
  enum class Stop { no, idle, body_limit, out_of_memory } stopped = Stop::no;
};

class CurlPageSource : public PageSource {
 public:
  explicit CurlPageSource(const HttpOptions& options)
      : timeout_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.timeout_seconds))),
        max_request_time_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.max_request_seconds))),
        max_body_bytes_(options.max_body_bytes),
        pause_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.pause_seconds))),
        stop_(options.stop) {
    ensure_curl_initialized();
    easy_.reset(curl_easy_init());
    url_.reset(curl_url());
    multi_.reset(curl_multi_init());
    if (!easy_ || !url_ || !multi_) throw std::runtime_error("libcurl could not create a handle");
    for (const std::string& pin : options.resolve) {
      curl_slist* grown = curl_slist_append(resolve_.get(), pin.c_str());
      if (!grown) throw std::runtime_error("out of memory");
      (void)resolve_.release();
      resolve_.reset(grown);
    }
    configure(options);
    if (options.preconnect && pause_ == Clock::duration::zero()) {
      spare_ = std::make_unique<SpareConnection>();
      spare_->attach(easy_.get());
    }
  }

  FetchResult fetch(const std::string& address) override { return fetch_while(address, {}); }

  FetchResult fetch_while(const std::string& address, const IdleWork& idle) override {
    check_stop(stop_);
    idle_ = idle ? &idle : nullptr;
    // The caller's, gone after this, also when the fetch is abandoned.
    struct Forget {
      const IdleWork*& idle;
      ~Forget() { idle = nullptr; }
    } forget{idle_};
    if (last_end_) pause(*last_end_ + pause_);
    FetchResult result = fetch_chain(address);
    last_end_ = Clock::now();
    return result;
  }

 private:
  // Waits until `until`, doing idle work meanwhile.
  void pause(Clock::time_point until) {
    while (idle_ && Clock::now() < until) {
      if (!(*idle_)()) idle_ = nullptr;
    }
    pause_until(until, stop_);
  }

  // One request and its redirects.
  FetchResult fetch_chain(const std::string& address) {
    FetchResult result;
    // Cookies live for one redirect chain only.
    curl_easy_setopt(easy_.get(), CURLOPT_COOKIELIST, "ALL");
    std::string current = address;
    const Clock::time_point deadline = Clock::now() + max_request_time_;
    for (int redirects = 0;; ++redirects) {
      if (!perform(current, deadline, result.error)) return result;
      long status = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      if (is_redirect_status(status) && hop_.has_location) {
        if (redirects == kMaxRedirects) {
          result.error = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
          return result;
        }
        current = resolve_reference(current, hop_.location);
        continue;
      }
      if (status >= 400 && status <= 599) {
        result.error = status_description(status, current);
        return result;
      }
      result.ok = true;
      result.body = std::move(hop_.body);
      result.content_type = std::move(hop_.content_type);
      return result;
    }
  }

  void configure(const HttpOptions& options) {
    CURL* h = easy_.get();
    set_request_options(h, options);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(h, CURLOPT_CURLU, url_.get());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlPageSource::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlPageSource::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CurlPageSource::on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlPageSource::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  // One request without following redirects. False with `error` set on failure.
  bool perform(const std::string& address, Clock::time_point deadline, std::string& error) {
    std::string url = request_url(address);
    if (!with_ascii_host(url)) {
      error = "Failed to convert " + std::string(host_of(url)) + " to ACE";
      return false;
    }
    // Parsed once, here: the strict parser refuses what libcurl would otherwise guess at
    // (no scheme), and the transfer then uses the parsed URL as it stands.
    if (const CURLUcode rc =
            curl_url_set(url_.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS)) {
      error = curl_url_strerror(rc);
      return false;
    }
    CURLcode rc = perform_once(deadline);
    if (rc != CURLE_OK && closed_before_answering(rc)) {
      // The server closed the spare just as the request went out, its idle time over:
      // the request goes again on a new connection, as it would have without a spare.
      spare_->skip_once();
      rc = perform_once(deadline);
    }
    if (rc == CURLE_OK) return true;
    if (hop_.stopped == Hop::Stop::body_limit) {
      error = body_limit_description(max_body_bytes_);
    } else if (hop_.stopped == Hop::Stop::out_of_memory) {
      error = kOutOfMemory;
    } else if (hop_.stopped == Hop::Stop::idle) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hop_.started);
      error = "Operation timed out after " + std::to_string(elapsed.count()) +
              " milliseconds with " + std::to_string(hop_.body.size()) + " bytes received";
    } else {
      error = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(rc);
    }
    return false;
  }

  // One transfer of the hop, from a fresh record of it.
  CURLcode perform_once(Clock::time_point deadline) {
    hop_ = Hop{};
    error_buffer_[0] = '\0';
    // The whole request, redirects included, gets the overall limit; a server that
    // trickles a byte now and then never trips the time-out of a single wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left)));
    // Through the multi interface, so that the crawl's idle work runs while the request
    // waits; libcurl's own waits and limits are those of curl_easy_perform.
    // A stop abandons the transfer in any phase (name lookup, connect, TLS, response):
    // the wait below watches the stop's descriptor too, and leaving this scope takes the
    // handle out of the multi handle, which closes its connection.
    const Transfer transfer(multi_.get(), easy_.get());
    if (!transfer.added()) return CURLE_OUT_OF_MEMORY;
    curl_waitfd stop_fd{stop_ ? stop_->fd() : 0, CURL_WAIT_POLLIN, 0};
    const unsigned extra_fds = stop_ ? 1 : 0;
    for (int running = 1;;) {
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
      if (running == 0) break;
      if (spare_) spare_->open_spare();
      // A turn of idle work, then a look at the network without waiting; once there is
      // none left, a wait that libcurl shortens to its own next deadline.
      if (idle_ && !(*idle_)()) idle_ = nullptr;
      const int wait_ms = idle_ ? 0 : 1000;
      if (curl_multi_poll(multi_.get(), &stop_fd, extra_fds, wait_ms, nullptr) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
      }
      check_stop(stop_);
    }
    // A request answered in the same turn as it went out still opens its spare.
    if (spare_ && spare_->spare_wanted()) spare_->open_spare();
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    return result;
  }

  // Whether a failed hop ran on a spare that the server had given up before it answered
  // anything: a failure that a new connection would not have met.
  bool closed_before_answering(CURLcode rc) const {
    if (!spare_ || !spare_->last_was_spare() || !hop_.status_line.empty() ||
        hop_.stopped != Hop::Stop::no) {
      return false;
    }
    return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
           rc == CURLE_SSL_CONNECT_ERROR;
  }

  std::string status_description(long status, const std::string& address) const {
    // The reason phrase is whatever follows the code on the status line.
    std::string_view line = trim_header(hop_.status_line);
    std::string_view reason;
    if (const std::size_t first = line.find(' '); first != std::string_view::npos) {
      const std::size_t second = line.find(' ', first + 1);
      if (second != std::string_view::npos) reason = trim_header(line.substr(second + 1));
    }
    std::string text = "HTTP " + std::to_string(status);
    if (!reason.empty()) text.append(" ").append(reason);
    return text + ": " + mask_password(address);
  }

  // No exception may cross libcurl's C frames: the callbacks catch everything and stop
  // the transfer with the reason noted in the hop.
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) noexcept {
    auto* self = static_cast<CurlPageSource*>(self_ptr);
    try {
      return self->take_header(std::string_view(data, size * count));
    } catch (...) {
      self->hop_.stopped = Hop::Stop::out_of_memory;
      return CURL_WRITEFUNC_ERROR;
    }
  }

  size_t take_header(std::string_view line) {
    Hop& hop = hop_;
    hop.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 1xx, or the next one): forget the previous headers.
      hop.status_line = std::string(line);
      hop.location.clear();
      hop.has_location = false;
      hop.content_type.clear();
      return line.size();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = trim_header(line.substr(0, colon));
    const std::string_view value = trim_header(line.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "location")) {
      hop.location = std::string(value);
      hop.has_location = true;
    } else if (equals_ignoring_ascii_case(name, "content-type")) {
      hop.content_type = std::string(value);
    } else if (equals_ignoring_ascii_case(name, "content-length")) {
      // Growing the body piece by piece would copy it over and over; a lying length
      // costs at most this much memory up front.
      constexpr std::size_t kMaxReserve = 64 << 20;
      std::size_t length = 0;
      std::from_chars(value.data(), value.data() + value.size(), length);
      hop.body.reserve(std::min({length, kMaxReserve, max_body_bytes_}));
    }
    return line.size();
  }

  // Bodies arrive decoded (gzip, deflate), so the limit holds for what is kept.
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) noexcept {
    auto* self = static_cast<CurlPageSource*>(self_ptr);
    Hop& hop = self->hop_;
    const std::size_t n = size * count;
    hop.last_activity = Clock::now();
    if (n > self->max_body_bytes_ - hop.body.size()) {
      hop.stopped = Hop::Stop::body_limit;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      hop.body.append(data, n);
    } catch (...) {
      hop.stopped = Hop::Stop::out_of_memory;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  static int on_connected(void* self_ptr, char* peer_ip, char*, int peer_port, int) noexcept {
    auto* self = static_cast<CurlPageSource*>(self_ptr);
    self->hop_.connected = true;
    self->hop_.last_activity = Clock::now();
    if (self->spare_) self->spare_->connected(peer_ip, peer_port);
    return CURL_PREREQFUNC_OK;
  }

  // libcurl calls this at least about once a second while a transfer waits; it ends a
  // transfer whose server has sent nothing for the whole time-out.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* self = static_cast<CurlPageSource*>(self_ptr);
    Hop& hop = self->hop_;
    if (hop.stopped == Hop::Stop::no && hop.connected &&
        Clock::now() - hop.last_activity >= self->timeout_) {
      hop.stopped = Hop::Stop::idle;
      return 1;
    }
    return 0;
  }

  Clock::duration timeout_;
  Clock::duration max_request_time_;
  std::size_t max_body_bytes_;
  Clock::duration pause_;
  const StopRequest* stop_;                    // none in the window
  std::optional<Clock::time_point> last_end_;  // of the last request, for the pause
  std::unique_ptr<SpareConnection> spare_;     // none without pre-connecting
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLU, UrlDeleter> url_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;  // declared after easy_: goes first
  const IdleWork* idle_ = nullptr;              // the current fetch's, while any is left
  std::unique_ptr<curl_slist, SlistDeleter> resolve_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Hop hop_;
};

}  // namespace

std::unique_ptr<PageSource> make_http_source(const HttpOptions& options) {
  return std::make_unique<CurlPageSource>(options);
}

}  // namespace quorvel

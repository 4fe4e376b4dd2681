#include "http_client/request_options.h"

namespace quorvel {

void set_request_options(CURL* h, const HttpOptions& options) {
  const long timeout_ms = static_cast<long>(options.timeout_seconds * 1000 + 0.5);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
  // A name server that never answers would otherwise hold the next request until the
  // system resolver gives up (10 s and more), whatever the time-out: the lookup's thread
  // is left to end by itself instead of being waited for.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // Every request on a connection of its own.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // Send the target exactly as our own resolution produced it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // Trust comes from the bundle file alone (Debian's holds the same certificates as
  // /etc/ssl/certs): libcurl then parses it once and keeps the store for the scan's
  // later connections; with a directory as well it parses the bundle for every one.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
}

}  // namespace quorvel

/*
 * Turns an address into the parts of a request and writes the GET head from them.
 * parse_request_target brings the address into its wire form, makes the host ASCII and lets
 * libcurl's URL parser split it, leaving either a filled target or an error. get_request builds
 * the head from such a target, and same_origin compares two of them. libcurl only parses here;
 * nothing is sent.
 */
#include "http_client/get_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/address.h"
#include "common/host_name.h"
#include "common/text.h"
#include "http_client/connections.h"

namespace quorvel {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; nothing when it is absent.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  // curl allocates the text, so it is copied and then released with curl_free.
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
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
  // `host` is a view into `url`: its offset is worked out before the replacement, and the view
  // must not be used after it.
  if (*ascii != host)
    url.replace(static_cast<std::size_t>(host.data() - url.data()), host.size(), *ascii);
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned value = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      value = value << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // A group of n bytes gives n + 1 digits, and "=" fills up to four. The single byte "M" (0x4D)
    // becomes 0x4D0000, whose first two sextets are 19 and 16: "TQ==".
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(value >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

}  // namespace

ParsedTarget parse_request_target(std::string_view address) {
  ParsedTarget parsed;
  std::string url = request_url(address);
  if (!with_ascii_host(url)) {
    parsed.error = "Failed to convert " + std::string(host_of(url)) + " to ACE";
    return parsed;
  }
  const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // A null handle means that memory ran out, which is no fault of the address, so it is thrown and
  // not put in `error`.
  if (!u) throw std::bad_alloc();
  // The strict parser refuses what a lenient one would guess at (no scheme); the path
  // is sent as our own resolution left it.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS)) {
    parsed.error = curl_url_strerror(rc);
    return parsed;
  }
  RequestTarget t;
  t.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  // The URL parser also accepts other schemes that libcurl supports, such as ftp.
  if (t.scheme != "http" && t.scheme != "https") {
    parsed.error = "Protocol \"" + t.scheme + "\" not supported or disabled in libcurl";
    return parsed;
  }
  const std::optional<std::string> host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    parsed.error = "No host part in the URL";
    return parsed;
  }
  t.host = *host;
  const std::optional<std::string> given_port = part(u.get(), CURLUPART_PORT);
  const long default_port = t.scheme == "https" ? 443 : 80;
  // Without flags curl reports a port only when the URL writes one. The parser has already checked
  // that it is a number in range, so stol does not throw.
  t.port = given_port ? std::stol(*given_port) : default_port;
  t.host_header = t.port == default_port ? t.host : t.host + ":" + std::to_string(t.port);
  t.target = part(u.get(), CURLUPART_PATH).value_or("/");
  if (t.target.empty()) t.target = "/";
  // The fragment is not asked for, so it never reaches the server.
  if (const std::optional<std::string> query = part(u.get(), CURLUPART_QUERY)) {
    t.target.append("?").append(*query);
  }
  t.origin = origin_of(t.scheme, t.host, t.port);
  // Decoded, because Basic authentication carries the raw characters: "a%40b" becomes "a@b". A
  // user without a password gets an empty one.
  if (std::optional<std::string> user = part(u.get(), CURLUPART_USER, CURLU_URLDECODE)) {
    t.has_credentials = true;
    t.user = std::move(*user);
    t.password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  }
  parsed.target = std::move(t);
  return parsed;
}

bool same_origin(const RequestTarget& a, const RequestTarget& b) {
  return a.scheme == b.scheme && a.port == b.port && equals_ignoring_ascii_case(a.host, b.host);
}

std::string get_request(const RequestTarget& t, bool credentials, std::string_view cookies,
                        const Proxy* via) {
  std::string head = "GET ";
  if (via) head.append(t.scheme).append("://").append(t.host_header);
  head.append(t.target).append(" HTTP/1.1\r\nHost: ").append(t.host_header).append("\r\n");
  // Both must hold: the caller allows credentials for this request, and the address carried some.
  if (credentials && t.has_credentials) {
    head.append("Authorization: Basic ").append(base64(t.user + ":" + t.password)).append("\r\n");
  }
  if (via && via->credentials) {
    head.append("Proxy-Authorization: Basic ").append(base64(*via->credentials)).append("\r\n");
  }
  head.append(
      "User-Agent: Mozilla/5.0\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: gzip, deflate\r\n");
  if (!cookies.empty()) head.append("Cookie: ").append(cookies).append("\r\n");
  // The empty line ends the head, so every header must be appended before this.
  head.append("Connection: close\r\n\r\n");
  return head;
}

}  // namespace quorvel

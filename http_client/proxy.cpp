/*
 * Picks the proxy for a request from environment variables and splits out the login written in its
 * address. proxy_for looks up the variable for the scheme, then the general one, and drops the
 * result when the exclusion list matches the host by address, range or name suffix. proxy_named
 * then has libcurl's URL parser extract user and password, leaving the address as it came. The
 * environment is reached through a function pointer, so the selection runs equally on made-up
 * variables.
 */
#include "http_client/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/text.h"

namespace quorvel {

namespace {

const char* from_environment(const char* name) {
  return std::getenv(name);
}

const char* first_set(const char* (*getenv)(const char*),
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to the empty string counts as unset, so the search goes on to the next name.
    if (const char* value = getenv(name); value && *value) return value;
  }
  return nullptr;
}

// An IPv4 or IPv6 address as bytes; false for a name.
bool parse_address(std::string_view text, unsigned char (&bytes)[16], int& bits) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
    bits = 32;
    return true;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
    bits = 128;
    return true;
  }
  return false;
}

// Whether the address `host` lies in `entry`: an address, or a range as ADDRESS/BITS.
bool address_in(std::string_view host, std::string_view entry) {
  unsigned char a[16], b[16];
  int a_bits = 0, b_bits = 0;
  if (!parse_address(host, a, a_bits)) return false;
  std::string_view base = entry;
  int prefix = -1;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    base = entry.substr(0, slash);
    prefix = 0;
    for (const char c : entry.substr(slash + 1)) {
      // Testing the bound before the multiplication keeps prefix at 1289 at most, so a long run of
      // digits cannot overflow it.
      if (c < '0' || c > '9' || prefix > 128) return false;
      prefix = prefix * 10 + (c - '0');
    }
  }
  // Both must be of one family: an IPv4 host never matches an IPv6 range.
  if (!parse_address(base, b, b_bits) || a_bits != b_bits) return false;
  if (prefix < 0 || prefix > a_bits) prefix = a_bits;
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  // Leaving here also keeps a[whole] in bounds: a full IPv6 match has whole = 16, one past the
  // array.
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[whole] & mask) == (b[whole] & mask);
}

// Whether `no_proxy` names `host`.
bool excluded(std::string_view host, std::string_view no_proxy) {
  if (trim_any(no_proxy, " \t") == "*") return true;
  // inet_pton takes IPv6 addresses without the brackets that a URL's host carries.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  while (!no_proxy.empty()) {
    const std::size_t end = no_proxy.find_first_of(", \t");
    std::string_view entry = no_proxy.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the loop would restart on the same list
    // forever.
    no_proxy = end == std::string_view::npos ? std::string_view() : no_proxy.substr(end + 1);
    if (entry.empty()) continue;
    if (entry.starts_with('[') && entry.find(']') != std::string_view::npos) {
      entry = entry.substr(1, entry.find(']') - 1);
    }
    if (address_in(host, entry)) return true;
    // ".example.com" thus means the same as "example.com", and matches the bare domain too.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (host.size() == entry.size() && equals_ignoring_ascii_case(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equals_ignoring_ascii_case(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string proxy_for(std::string_view scheme, std::string_view host,
                      const char* (*getenv)(const char*)) {
  // Upper-case HTTP_PROXY is never read: a CGI program gets it from a request's Proxy
  // header.
  const char* proxy = scheme == "https" ? first_set(getenv, {"https_proxy", "HTTPS_PROXY"})
                                        : first_set(getenv, {"http_proxy"});
  if (!proxy) proxy = first_set(getenv, {"all_proxy", "ALL_PROXY"});
  if (!proxy) return "";
  // The exclusions apply equally to a proxy taken from the general variables.
  if (const char* no_proxy = first_set(getenv, {"no_proxy", "NO_PROXY"});
      no_proxy && excluded(host, no_proxy)) {
    return "";
  }
  return proxy;
}

std::string proxy_for(std::string_view scheme, std::string_view host) {
  return proxy_for(scheme, host, &from_environment);
}

Proxy proxy_named(std::string address) {
  Proxy proxy{std::move(address), std::nullopt};
  if (proxy.address.empty()) return proxy;
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  // As libcurl reads the variable: "http://" is assumed where no scheme is written.
  if (curl_url_set(url.get(), CURLUPART_URL, proxy.address.c_str(),
                   CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return proxy;  // libcurl refuses it too, when it sets the connection up
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    // Fails when the address has no such part, which becomes nullopt here.
    if (curl_url_get(url.get(), which, &text, CURLU_URLDECODE) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    // The text belongs to libcurl's allocator, so it is copied first and freed with curl_free.
    curl_free(text);
    return value;
  };
  if (std::optional<std::string> user = part(CURLUPART_USER)) {
    proxy.credentials = *user + ":" + part(CURLUPART_PASSWORD).value_or("");
  }
  return proxy;
}

}  // namespace quorvel

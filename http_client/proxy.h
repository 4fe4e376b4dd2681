#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The proxy that the environment names for a request to `host` over `scheme` ("http"
// or "https"), by the rules libcurl reads it with: `http_proxy` (lower case only),
// `https_proxy` or `HTTPS_PROXY`, then `all_proxy` or `ALL_PROXY`; none for a host that
// `no_proxy` or `NO_PROXY` names ("*", a name or a domain suffix, an address, an
// address range in CIDR form). "" when there is none.
//
// The crawl asks this itself, and hands the answer to libcurl, because a plain-HTTP
// request through a proxy must be written differently: the whole address as its target.
std::string proxy_for(std::string_view scheme, std::string_view host);

// The same, with the environment given as a function, for tests.
std::string proxy_for(std::string_view scheme, std::string_view host,
                      const char* (*getenv)(const char*));

// A proxy as requests use it: its address as the environment gives it ("" for none), and
// the user and password written in it as "user:password", percent-decoding undone, as
// curl sends them to the proxy in Basic credentials; nothing when it names no user.
struct Proxy {
  std::string address;
  std::optional<std::string> credentials;
};
Proxy proxy_named(std::string address);

}  // namespace quorvel

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_client/proxy.h"

namespace quorvel {

// Where one GET goes and what it asks for, taken from an address by libcurl's URL
// parser: the address's scheme (http or https), host in ASCII form, port, path and query.
struct RequestTarget {
  std::string scheme;          // "http" or "https"
  std::string host;            // ASCII form; an IPv6 literal in brackets
  long port = 0;               // given, or the scheme's default
  std::string host_header;     // the host, and the port where it is not the default
  std::string target;          // path and query as sent: "/" for an empty path
  std::string origin;          // origin_of(scheme, host, port)
  std::string user, password;  // from the user information, percent-decoding undone
  bool has_credentials = false;
};

// The target of a GET for `address`, or the description of why it cannot be requested
// (no scheme or host, a scheme other than http and https, a port that is no number, a
// host name with no ASCII form).
struct ParsedTarget {
  std::optional<RequestTarget> target;
  std::string error;
};
ParsedTarget parse_request_target(std::string_view address);

// Whether two targets share scheme, host and port: credentials go only where the first
// request of a redirect chain went.
bool same_origin(const RequestTarget& a, const RequestTarget& b);

// The GET's head: the request line (the target in origin form, or the whole address when
// it goes `via` a proxy, as a plain-HTTP request to a proxy does), Host, Basic
// credentials when `credentials`, the proxy's own when it has some, the User-Agent
// "Mozilla/5.0", Accept, Accept-Encoding offering gzip and deflate, the Cookie header
// when `cookies` is not empty, and Connection: close.
std::string get_request(const RequestTarget& target, bool credentials, std::string_view cookies,
                        const Proxy* via);

}  // namespace quorvel

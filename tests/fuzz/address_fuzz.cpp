// The address helpers on any bytes: the input's first line is a base address, the rest
// a reference written in a page. Checked on the base, the reference and the resolved
// address alike: where the network location lies, how the authority splits, that
// masking touches the password alone, and what the request URL may hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "tests/fuzz/check.h"

namespace {

using quorvel::fuzz::lies_within;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The length of the scheme at the front (without its ":"), found without the library;
// 0 when there is none.
std::size_t scheme_length(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == 0 || colon == address.npos) return 0;
  const char first = address[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(address[i])) return 0;
  }
  return colon;
}

// The authority written after "scheme://"; false when the address does not begin so.
bool has_authority(std::string_view address, std::string_view& authority) {
  const std::size_t scheme = scheme_length(address);
  if (scheme == 0 || address.substr(scheme + 1, 2) != "//") return false;
  const std::string_view rest = address.substr(scheme + 3);
  authority = rest.substr(0, rest.find_first_of("/?#"));
  return true;
}

// Bytes a request URL may carry only in its host and port, which go to the client as
// written.
bool must_be_encoded(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}' || c == '#';
}

void check_address(std::string_view address) {
  // The network location: a part of the address itself, after "//", up to a delimiter.
  const std::string_view location = quorvel::network_location(address);
  FUZZ_REQUIRE(lies_within(location, address));
  FUZZ_REQUIRE(location.find_first_of("/?#") == location.npos);
  std::string_view authority;
  if (has_authority(address, authority)) {
    FUZZ_REQUIRE(location == authority);
    FUZZ_REQUIRE(location.data() == authority.data());
  } else {
    FUZZ_REQUIRE(location.empty());
  }

  // Its parts lie in it, in order; the host holds no "@", nor a ":" unless it is an IP
  // literal; put back together they give the location (after an IP literal, anything
  // but a ":" and a port is dropped).
  const quorvel::Authority parts = quorvel::split_authority(location);
  FUZZ_REQUIRE(lies_within(parts.userinfo, location));
  FUZZ_REQUIRE(lies_within(parts.host, location));
  FUZZ_REQUIRE(lies_within(parts.port, location));
  FUZZ_REQUIRE(parts.host.find('@') == parts.host.npos);
  if (!parts.host.starts_with('[')) FUZZ_REQUIRE(parts.host.find(':') == parts.host.npos);
  std::string joined;
  if (parts.has_userinfo) joined.append(parts.userinfo).append("@");
  joined.append(parts.host);
  if (parts.has_port) joined.append(":").append(parts.port);
  if (parts.host.starts_with('[')) {
    FUZZ_REQUIRE(location.starts_with(joined));
  } else {
    FUZZ_REQUIRE(joined == location);
  }

  // Masking changes the user information alone, leaves an address without a password
  // as it is, and masks nothing more the second time.
  const std::string masked = quorvel::mask_password(address);
  FUZZ_REQUIRE(quorvel::mask_password(masked) == masked);
  const std::size_t colon = parts.userinfo.find(':');
  if (colon == parts.userinfo.npos || colon + 1 == parts.userinfo.size()) {
    FUZZ_REQUIRE(masked == address);
  } else {
    const std::size_t userinfo_begin =
        static_cast<std::size_t>(parts.userinfo.data() - address.data());
    const std::size_t userinfo_end = userinfo_begin + parts.userinfo.size();
    const std::string expected = std::string(address.substr(0, userinfo_begin + colon + 1)) +
                                 "***" + std::string(address.substr(userinfo_end));
    FUZZ_REQUIRE(masked == expected);
  }

  // The request URL: no fragment, and nothing that needs encoding outside the host and
  // port, which pass as written. Encoding it again changes nothing.
  const std::string url = quorvel::request_url(address);
  FUZZ_REQUIRE(quorvel::request_url(url) == url);
  const std::string_view url_location = quorvel::network_location(url);
  const quorvel::Authority url_parts = quorvel::split_authority(url_location);
  const std::size_t host_begin = url_location.empty()
                                     ? url.size()
                                     : static_cast<std::size_t>(url_parts.host.data() - url.data());
  const std::size_t host_end =
      url_location.empty()
          ? url.size()
          : static_cast<std::size_t>(url_location.data() - url.data()) + url_location.size();
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (i >= host_begin && i < host_end) continue;
    FUZZ_REQUIRE(!must_be_encoded(static_cast<unsigned char>(url[i])));
  }
  if (!url_location.empty()) {
    FUZZ_REQUIRE(url_parts.host == parts.host);
    FUZZ_REQUIRE(url_parts.port == parts.port);
  }
}

// The path of an address: after the scheme and the authority, up to "?" or "#".
std::string_view path_of(std::string_view address) {
  if (const std::size_t scheme = scheme_length(address); scheme > 0) {
    address.remove_prefix(scheme + 1);
  }
  if (address.starts_with("//")) {
    address.remove_prefix(2);
    address.remove_prefix(std::min(address.find_first_of("/?#"), address.size()));
  }
  return address.substr(0, address.find_first_of("?#"));
}

bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == path.npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  // Copies of their own size, so that reading past either end is caught.
  const std::string base(input.substr(0, newline));
  const std::string reference(newline == input.npos ? std::string_view()
                                                    : input.substr(newline + 1));

  check_address(base);
  check_address(reference);
  FUZZ_REQUIRE(quorvel::resolve_reference(base, "") == base);

  const std::string resolved = quorvel::resolve_reference(base, reference);
  check_address(resolved);
  // The resolver of a page gives the same, and where it promises the base's network
  // location the crawl skips comparing it.
  std::string reused = "left over";
  const bool kept_location = quorvel::ReferenceResolver(base).resolve(reference, reused);
  FUZZ_REQUIRE(reused == resolved);
  if (kept_location) {
    FUZZ_REQUIRE(quorvel::network_location(resolved) == quorvel::network_location(base));
  }

  // Where the resolved address is: a reference with an authority names its own; any
  // other keeps the base's when the base has one.
  std::string_view base_authority, reference_authority, resolved_authority;
  const bool resolved_has = has_authority(resolved, resolved_authority);
  if (has_authority(reference, reference_authority)) {
    FUZZ_REQUIRE(resolved_has && resolved_authority == reference_authority);
  } else if (reference.starts_with("//") && has_authority(base, base_authority)) {
    const std::string_view rest = std::string_view(reference).substr(2);
    FUZZ_REQUIRE(resolved_has && resolved_authority == rest.substr(0, rest.find_first_of("/?#")));
  } else if (scheme_length(reference) == 0 && !reference.empty() &&
             has_authority(base, base_authority)) {
    FUZZ_REQUIRE(resolved_has && resolved_authority == base_authority);
  }
  // A reference's own path has its dot segments removed (only an empty one takes the
  // base's path as it is). Against a base without a scheme the result may read back
  // differently ("a" and "../p:x" give "p:x"); pages always have one.
  if (scheme_length(base) > 0 && !path_of(reference).empty()) {
    FUZZ_REQUIRE(!has_dot_segment(path_of(resolved)));
  }
  return 0;
}

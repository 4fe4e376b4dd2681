#include "common/address.h"

#include <optional>

namespace quorvel {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of the scheme at the front of `s` (without its ":"), or 0 when there is none:
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && is_scheme_char(s[i])) ++i;
  return (i < s.size() && s[i] == ':') ? i : 0;
}

// An address split into the five components of RFC 3986 section 3. An empty query or
// fragment counts as absent.
struct Components {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Components split(std::string_view s) {
  Components c;
  if (const std::size_t n = scheme_length(s); n > 0) {
    c.scheme = s.substr(0, n);
    s.remove_prefix(n + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const std::size_t end = std::min(s.find_first_of("/?#"), s.size());
    c.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    if (hash + 1 < s.size()) c.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const std::size_t question = s.find('?'); question != std::string_view::npos) {
    if (question + 1 < s.size()) c.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  c.path = s;
  return c;
}

// Drops the last segment of `out` and its preceding "/", if any (section 5.2.4).
void remove_last_segment(std::string& out) {
  const std::size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, step by step.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {  // A
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {  // B
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = in.substr(0, 1);
    } else if (in.starts_with("/../")) {  // C
      in.remove_prefix(3);
      remove_last_segment(out);
    } else if (in == "/..") {
      in = in.substr(0, 1);
      remove_last_segment(out);
    } else if (in == "." || in == "..") {  // D
      in = {};
    } else {  // E: move the first segment, with its leading "/", to the output
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// Section 5.2.3.
std::string merge(const Components& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const std::size_t slash = base.path.rfind('/');
  std::string merged(slash == std::string_view::npos ? std::string_view{}
                                                     : base.path.substr(0, slash + 1));
  merged.append(reference_path);
  return merged;
}

// Section 5.3.
std::string recompose(const Components& c, std::string_view path) {
  std::string out;
  if (c.scheme) out.append(*c.scheme).append(":");
  if (c.authority) out.append("//").append(*c.authority);
  out.append(path);
  if (c.query) out.append("?").append(*c.query);
  if (c.fragment) out.append("#").append(*c.fragment);
  return out;
}

// Userinfo, host and port of the authority; `userinfo` holds everything up to the
// last "@", since a host never contains one.
struct AuthorityParts {
  std::size_t begin = 0;         // offset of the authority in the address
  std::size_t userinfo_end = 0;  // offset of the "@", or `begin` when none
  bool has_userinfo = false;
};

AuthorityParts authority_parts(std::string_view address) {
  const std::string_view authority = network_location(address);
  AuthorityParts parts;
  if (authority.empty()) return parts;
  parts.begin = static_cast<std::size_t>(authority.data() - address.data());
  const std::size_t at = authority.rfind('@');
  parts.has_userinfo = at != std::string_view::npos;
  parts.userinfo_end = parts.begin + (parts.has_userinfo ? at : 0);
  return parts;
}

// Characters percent-encoded in what is sent: controls, space, non-ASCII, and those
// never valid anywhere in a URL. "%" stays, so escapes written in the page pass as is.
bool needs_encoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string_view network_location(std::string_view address) {
  const std::size_t n = scheme_length(address);
  if (n == 0 || address.substr(n + 1, 2) != "//") return {};
  const std::string_view rest = address.substr(n + 3);
  return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

// RFC 3986 section 5.2.2, except that an empty reference yields the base as it is.
std::string resolve_reference(std::string_view base_address, std::string_view reference) {
  if (reference.empty()) return std::string(base_address);
  const Components base = split(base_address);
  const Components r = split(reference);
  Components t;
  std::string path;
  if (r.scheme) {
    t = r;
    path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        path = r.path.starts_with('/') ? remove_dot_segments(r.path)
                                       : remove_dot_segments(merge(base, r.path));
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = r.fragment;
  return recompose(t, path);
}

std::string mask_password(std::string_view address) {
  const AuthorityParts parts = authority_parts(address);
  if (!parts.has_userinfo) return std::string(address);
  const std::string_view userinfo = address.substr(parts.begin, parts.userinfo_end - parts.begin);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) {
    return std::string(address);
  }
  std::string shown(address.substr(0, parts.begin + colon + 1));
  shown.append("***");
  shown.append(address.substr(parts.userinfo_end));
  return shown;
}

std::string request_url(std::string_view address) {
  address = address.substr(0, std::min(address.find('#'), address.size()));
  const AuthorityParts parts = authority_parts(address);
  const std::string_view authority = network_location(address);
  std::string out;
  out.reserve(address.size() + 16);
  if (authority.empty()) {
    append_encoded(out, address);
    return out;
  }
  // The host and port pass unchanged: the client turns an international name into
  // its ASCII form itself.
  const std::size_t host_begin = parts.has_userinfo ? parts.userinfo_end : parts.begin;
  const std::size_t authority_end = parts.begin + authority.size();
  out.append(address.substr(0, parts.begin));
  append_encoded(out, address.substr(parts.begin, host_begin - parts.begin));
  out.append(address.substr(host_begin, authority_end - host_begin));
  append_encoded(out, address.substr(authority_end));
  return out;
}

}  // namespace quorvel

#include "common/address.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "common/text.h"

namespace quorvel {

namespace {

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Length of the scheme at the front of `s` (without its ":"), or 0 when there is none:
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && is_scheme_char(s[i])) ++i;
  return (i < s.size() && s[i] == ':') ? i : 0;
}

using Components = AddressComponents;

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

// Drops the last segment of the output, with its preceding "/", if any (section
// 5.2.4). The output is what `out` holds beyond `floor`.
void remove_last_segment(std::string& out, std::size_t floor) {
  const std::size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos || slash < floor ? floor : slash);
}

// RFC 3986 section 5.2.4, step by step, appending the result to `out`.
void append_without_dot_segments(std::string& out, std::string_view in) {
  const std::size_t floor = out.size();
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
      remove_last_segment(out, floor);
    } else if (in == "/..") {
      in = in.substr(0, 1);
      remove_last_segment(out, floor);
    } else if (in == "." || in == "..") {  // D
      in = {};
    } else {  // E: move the first segment, with its leading "/", to the output
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
}

// Section 5.2.3, with the dot segments then removed from the merged path.
void append_merged(std::string& out, const Components& base, std::string_view reference_path) {
  std::string_view directory;
  if (base.authority && base.path.empty()) {
    directory = "/";
  } else if (const std::size_t slash = base.path.rfind('/'); slash != std::string_view::npos) {
    directory = base.path.substr(0, slash + 1);
  }
  // Most merged paths are short: build them on the stack.
  char buffer[1024];
  const std::size_t size = directory.size() + reference_path.size();
  if (size <= sizeof buffer) {
    directory.copy(buffer, directory.size());
    reference_path.copy(buffer + directory.size(), reference_path.size());
    append_without_dot_segments(out, std::string_view(buffer, size));
  } else {
    append_without_dot_segments(out, std::string(directory).append(reference_path));
  }
}

// Characters percent-encoded in what is sent: controls, space, non-ASCII, and those
// never valid anywhere in a URL. "%" stays, so escapes written in the page pass as is.
bool needs_encoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}

void append_percent_encoded(std::string& out, char ch) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(ch);
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

void append_encoded(std::string& out, std::string_view text) {
  for (const char ch : text) {
    if (needs_encoding(static_cast<unsigned char>(ch))) {
      append_percent_encoded(out, ch);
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

// RFC 3986 section 5.2.2 with the result written out as by section 5.3, except that
// an empty reference yields the base as it is.
std::string resolve_reference(std::string_view base_address, std::string_view reference) {
  std::string out;
  ReferenceResolver(base_address).resolve(reference, out);
  return out;
}

ReferenceResolver::ReferenceResolver(std::string_view base) : address_(base), base_(split(base)) {
  // Section 5.2.2 for an empty path and no query, written out by section 5.3.
  if (base_.scheme) same_document_.append(*base_.scheme).append(":");
  if (base_.authority) same_document_.append("//").append(*base_.authority);
  same_document_.append(base_.path);
  if (base_.query) same_document_.append("?").append(*base_.query);
}

bool ReferenceResolver::resolve(std::string_view reference, std::string& out) const {
  if (reference.empty()) {
    out.assign(address_);
    return base_.authority.has_value();
  }
  if (reference.front() == '#') {
    out.assign(same_document_);
    if (reference.size() > 1) out.append(reference);  // "#" alone is no fragment
    return base_.authority.has_value();
  }
  out.clear();
  const Components& base = base_;
  const Components r = split(reference);
  const auto& scheme = r.scheme ? r.scheme : base.scheme;
  const auto& authority = (r.scheme || r.authority) ? r.authority : base.authority;
  if (scheme) out.append(*scheme).append(":");
  if (authority) out.append("//").append(*authority);
  std::optional<std::string_view> query = r.query;
  if (r.scheme || r.authority || r.path.starts_with('/')) {
    append_without_dot_segments(out, r.path);
  } else if (r.path.empty()) {
    out.append(base.path);
    if (!r.query) query = base.query;
  } else {
    append_merged(out, base, r.path);
  }
  if (query) out.append("?").append(*query);
  if (r.fragment) out.append("#").append(*r.fragment);
  // With an authority, every path written after it begins with "/" or is empty, so the
  // network location ends where the base's does.
  return !r.scheme && !r.authority && base.authority.has_value();
}

std::string_view ReferenceResolver::directory() const {
  const std::string_view path = base_.path;
  const std::size_t path_start = static_cast<std::size_t>(path.data() - address_.data());
  const std::size_t slash = path.rfind('/');
  return address_.substr(0, path_start + (slash == std::string_view::npos ? 0 : slash + 1));
}

Authority split_authority(std::string_view authority) {
  Authority parts;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    parts.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  const std::size_t host_end = authority.starts_with('[')
                                   ? std::min(authority.find(']'), authority.size() - 1) + 1
                                   : std::min(authority.find(':'), authority.size());
  parts.host = authority.substr(0, host_end);
  if (host_end < authority.size() && authority[host_end] == ':') {
    parts.port = authority.substr(host_end + 1);
    parts.has_port = true;
  }
  return parts;
}

std::string_view without_brackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

CleanLink clean_link(std::string_view value, std::string& scratch) {
  value = trim_any(value, kAsciiWhiteSpace);
  if (is_printable_ascii(value)) return {value, true};
  const auto dropped = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::none_of(value.begin(), value.end(), dropped)) return {value, false};
  scratch.clear();
  std::copy_if(value.begin(), value.end(), std::back_inserter(scratch),
               [&](char c) { return !dropped(c); });
  return {scratch, false};
}

void encode_controls(std::string& address) {
  if (is_printable_ascii(address)) return;
  std::string encoded;
  encoded.reserve(address.size() + 16);
  for (std::size_t pos = 0; pos < address.size();) {
    const CharAt c = char_at(address, pos);
    if (c.control) {
      for (std::size_t i = 0; i < c.length; ++i) append_percent_encoded(encoded, address[pos + i]);
    } else {
      encoded.append(address, pos, c.length);
    }
    pos += c.length;
  }
  address = std::move(encoded);
}

std::string mask_password(std::string_view address) {
  const Authority parts = split_authority(network_location(address));
  const std::size_t colon = parts.userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == parts.userinfo.size()) {
    return std::string(address);
  }
  const auto offset = [&](std::string_view part) {
    return static_cast<std::size_t>(part.data() - address.data());
  };
  std::string shown(address.substr(0, offset(parts.userinfo) + colon + 1));
  shown.append("***");
  shown.append(address.substr(offset(parts.userinfo) + parts.userinfo.size()));
  return shown;
}

std::string request_url(std::string_view address) {
  address = address.substr(0, std::min(address.find('#'), address.size()));
  const std::string_view authority = network_location(address);
  std::string out;
  out.reserve(address.size() + 16);
  if (authority.empty()) {
    append_encoded(out, address);
    return out;
  }
  // The host and port pass unchanged: the client turns an international name into
  // its ASCII form itself.
  const std::size_t begin = static_cast<std::size_t>(authority.data() - address.data());
  const std::size_t end = begin + authority.size();
  const Authority parts = split_authority(authority);
  const std::size_t host_begin = begin + (parts.has_userinfo ? parts.userinfo.size() : 0);
  out.append(address.substr(0, begin));
  append_encoded(out, address.substr(begin, host_begin - begin));
  out.append(address.substr(host_begin, end - host_begin));
  append_encoded(out, address.substr(end));
  return out;
}

}  // namespace quorvel

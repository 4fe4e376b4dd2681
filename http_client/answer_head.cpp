#include "http_client/answer_head.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "http_client/content_decoding.h"

namespace quorvel {

namespace {

constexpr std::string_view kBadCode = "Unsupported response code in HTTP response";

// The items of a comma-separated list, blanks around them removed, empty ones left out.
std::vector<std::string_view> list_items(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string_view item = trim_any(list.substr(0, comma), kBlanks);
    if (!item.empty()) items.push_back(item);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return items;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// A Content-Length value: its number, nothing for one too large to hold (read up to the
// end of the connection, as both curl and Chromium do), or false when it is no number.
// A plus sign before the digits is read as curl reads it.
bool read_length(std::string_view text, std::optional<std::uint64_t>& length) {
  length.reset();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_C(0x7FFFFFFFFFFFFFFF) - digit) / 10) return true;
    value = value * 10 + digit;
  }
  length = value;
  return true;
}

}  // namespace

bool may_begin_status_line(std::string_view first_bytes) {
  constexpr std::string_view kPrefix = "HTTP/";
  const std::size_t n = std::min(first_bytes.size(), kPrefix.size());
  return equals_ignoring_ascii_case(first_bytes.substr(0, n), kPrefix.substr(0, n));
}

std::string read_status_line(std::string_view text, StatusLine& line) {
  // "HTTP/" in any case (hand-written servers), then the version: 1.0 or 1.1, or 2.0,
  // 2 or 3 written by servers that put their front end's version there, read as 1.1.
  if (!may_begin_status_line(text) || text.size() < 6 || !is_ascii_digit(text[5])) {
    return "Unsupported HTTP version in response";
  }
  const char major = text[5];
  text.remove_prefix(6);
  int version = 11;
  if (text.starts_with('.') && text.size() >= 2 && is_ascii_digit(text[1])) {
    const char minor = text[1];
    text.remove_prefix(2);
    if (major == '1' && (minor == '0' || minor == '1')) {
      version = minor == '0' ? 10 : 11;
    } else if (major != '2' || minor != '0') {
      return "Unsupported HTTP version (" + std::string(1, major) + "." + std::string(1, minor) +
             ") in response";
    }
  } else if (major != '2' && major != '3') {
    return "Unsupported HTTP version in response";
  }
  if (text.empty() || text.front() != ' ') return "Unsupported HTTP version in response";
  text = text.substr(std::min(text.find_first_not_of(kBlanks), text.size()));
  // Exactly three digits; then a reason phrase, or nothing at all (Tomcat's containers
  // send "HTTP/1.1 200" alone).
  const std::size_t digits =
      std::find_if_not(text.begin(), text.end(), is_ascii_digit) - text.begin();
  if (digits != 3 || text.front() == '0') return std::string(kBadCode);
  line.status = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  line.version = version;
  line.reason = trim_any(text.substr(3), kBlanks);
  return "";
}

std::optional<FieldLine> split_field_line(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Blanks before the colon too: hand-typed server configurations write
  // "Content-Type : text/html".
  return FieldLine{trim_blanks(text.substr(0, colon)), trim_blanks(text.substr(colon + 1))};
}

BodyFraming frame_body(const FramingFields& fields) {
  BodyFraming framing;
  framing.codings = fields.content_encoding;
  if (fields.status == 204 || fields.status == 304) {
    framing.kind = BodyFraming::Kind::none;
    return framing;
  }
  // Transfer-Encoding overrides Content-Length (applications that set a length while
  // their server chunks the body); a coding listed besides chunked (gzip, chunked) is
  // undone after the chunks, as curl undoes it, and without chunked the body ends with
  // the connection. A transfer coding not known is passed over, its bytes kept as sent.
  bool chunked = false, coded = false;
  for (const std::string_view coding : list_items(fields.transfer_encoding)) {
    if (equals_ignoring_ascii_case(coding, "chunked")) {
      chunked = true;
    } else if (!equals_ignoring_ascii_case(coding, "identity")) {
      coded = true;
      if (ContentDecoding::undoes(coding)) framing.codings.append(",").append(coding);
    }
  }
  if (chunked || coded) {
    framing.kind = chunked ? BodyFraming::Kind::chunked : BodyFraming::Kind::until_close;
    return framing;
  }
  if (!fields.content_length_seen) return framing;
  // Repeated or listed values must agree: two lengths would frame two different bodies.
  std::optional<std::uint64_t> agreed;
  bool too_large = false;
  const std::vector<std::string_view> values = list_items(fields.content_length);
  if (values.empty()) {
    framing.error = "Invalid Content-Length: value";
    return framing;
  }
  for (const std::string_view value : values) {
    std::optional<std::uint64_t> length;
    if (!read_length(value, length)) {
      framing.error = "Invalid Content-Length: value";
      return framing;
    }
    if (!length) {
      too_large = true;
    } else if (agreed && *agreed != *length) {
      framing.error = "Conflicting Content-Length values from server";
      return framing;
    } else {
      agreed = length;
    }
  }
  if (!too_large) {
    framing.kind = BodyFraming::Kind::length;
    framing.length = *agreed;
  }
  return framing;
}

}  // namespace quorvel

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The head of an answer, line by line, read as leniently as curl and Chromium both read
// it, and as strictly where both refuse. Each line comes without its LF and without one
// CR before it.

// Whether the first bytes of an answer (at most five) can begin a status line: "HTTP/"
// in any case. Anything else is a body without a head (HTTP/0.9), which curl and
// Chromium both refuse.
bool may_begin_status_line(std::string_view first_bytes);

struct StatusLine {
  int status = 0;
  int version = 11;         // 10 or 11
  std::string_view reason;  // blanks at its ends removed
};
// Reads a status line into `line`; "" when it is read, else why not.
std::string read_status_line(std::string_view text, StatusLine& line);

// A field line split at its first colon, blanks removed around the name and the value.
struct FieldLine {
  std::string_view name;
  std::string_view value;
};
// Nothing for a line without a colon.
std::optional<FieldLine> split_field_line(std::string_view text);

// Whether a line continues the field before it (obsolete line folding).
inline bool continues_field(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.front() == '\t');
}

// What a final answer's head says of its body.
struct BodyFraming {
  enum class Kind { none, length, chunked, until_close } kind = Kind::until_close;
  std::uint64_t length = 0;  // for `length`
  // The codings to undo, in the order the server applied them: the content codings,
  // then the transfer codings other than chunked, joined by commas.
  std::string codings;
  std::string error;  // why the body cannot be framed; "" when it can
};

// The fields of a final head that frame its body, each field's values joined by commas
// in the order received; `*_seen` when the field came at all.
struct FramingFields {
  int status = 200;
  std::string content_length;
  bool content_length_seen = false;
  std::string transfer_encoding;
  std::string content_encoding;
};
BodyFraming frame_body(const FramingFields& fields);

}  // namespace quorvel

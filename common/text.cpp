/*
 * Scans and rewrites UTF-8 text held in string views, keeping no state between calls. Trimming and
 * field splitting both rest on one byte-level test that measures the white-space character at a
 * position, so they agree on what a blank is and leave ill-formed bytes in place. The log-cleaning
 * path works in two steps: a search finds the next control character or ill-formed sequence, and a
 * rewrite loop replaces it and searches the remainder. Trimmed text and fields are views into the
 * caller's bytes and must not outlive them, while cleaned or case-mapped text is a new string.
 */
#include "common/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdint>

#include "common/utf8.h"

namespace quorvel {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Length of the white-space character that starts at `pos`, or 0 when the character
// there is no white space (or is not valid UTF-8).
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  // Reads relative to `pos`, which must be below text.size(); `left` guards the later bytes, so a
  // sequence cut off by the end of the text counts as no white space.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
  // For lead 0xC2 the second byte equals the code point, so U+0085 and U+00A0 can be compared
  // without decoding.
  if (lead == 0xC2 && left >= 2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  if ((lead == 0xE1 || lead == 0xE2 || lead == 0xE3) && left >= 3) {
    if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
    // Four bits from the lead and six from each continuation byte: E3 80 80 gives 0x3000, the
    // ideographic space.
    const char32_t c =
        (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | char32_t(byte(2) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Start of the character that ends just before `end` (continuation bytes skipped).
std::size_t previous_char(std::string_view text, std::size_t end) {
  // Needs `end` > 0. At most three steps back, since a UTF-8 character has at most three
  // continuation bytes.
  std::size_t pos = end - 1;
  for (int i = 0; i < 3 && pos > 0 && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80; ++i)
    --pos;
  return pos;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t pos = previous_char(text, end);
    // The white space must reach exactly to `end`: in "a \x80" the step back lands on the space,
    // whose length 1 is not the 2 bytes up to `end`, so the stray byte stays. Stray continuation
    // bytes can also lead back before `begin`, into what was already trimmed.
    if (pos < begin || white_space_at(text, pos) != end - pos) break;
    end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_any(std::string_view text, std::string_view set) {
  const std::size_t begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction below would wrap around for a suffix longer
  // than the text.
  return text.size() >= suffix.size() &&
         equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view word) {
  // Adding on the left avoids an unsigned wrap when `word` is longer than `text`. An empty word is
  // found at once, even in empty text.
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equals_ignoring_ascii_case(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string size_text(std::size_t bytes, std::string_view bytes_word) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " " + std::string(bytes_word);
}

CharAt char_at(std::string_view text, std::size_t pos) {
  const unsigned char* p = utf8::bytes_begin(text) + pos;
  const unsigned char lead = *p;
  if (lead < 0x80) return {1, lead < 0x20 || lead == 0x7F};
  std::size_t subpart = 1;
  const std::size_t length =
      utf8::sequence_length(p, utf8::bytes_begin(text) + text.size(), subpart);
  // An ill-formed start counts as a control with a length of at least 1, so callers that step by
  // the length keep advancing.
  if (length == 0) return {subpart, true};
  return {length, lead == 0xC2 && p[1] < 0xA0};  // U+0080..U+009F
}

std::size_t find_unprintable(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Most of every line is printable ASCII: eight bytes at a time, then one.
    if (pos + 8 <= text.size() && is_printable_ascii(text.substr(pos, 8))) {
      pos += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    // The line feed has to be passed here, because char_at reports it as a control.
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\n') {
      ++pos;
      continue;
    }
    const CharAt c = char_at(text, pos);
    if (c.control) return pos;
    pos += c.length;
  }
  return std::string_view::npos;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = find_unprintable(text); pos != std::string_view::npos;) {
    out.append(text.substr(0, pos));
    out.append("\uFFFD");
    // The prefix removed includes the whole bad sequence, so positions restart at 0 and each
    // sequence yields one U+FFFD.
    text.remove_prefix(pos + char_at(text, pos).length);
    pos = find_unprintable(text);
  }
  out.append(text);
  return out;
}

namespace {

template <class Map>
std::string map_case(std::string_view text, Map map) {
  if (!utf8::is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, status);
  // On an ICU error any partial output is dropped and the input is returned unchanged.
  return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return map_case(text, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& status) {
    // The empty locale is ICU's root, so the result doesn't depend on the process's locale.
    icu::CaseMap::utf8ToLower("", 0, in, out, nullptr, status);
  });
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, in, out, nullptr, status);
  });
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t field_start = 0;
  bool in_field = false;
  while (pos < text.size()) {
    const std::size_t n = white_space_at(text, pos);
    if (n > 0) {
      if (in_field) fields.push_back(text.substr(field_start, pos - field_start));
      in_field = false;
      pos += n;
    } else {
      if (!in_field) field_start = pos;
      in_field = true;
      // One byte at a time is enough: a continuation byte is never taken for the start of white
      // space, so no field ends inside a valid character.
      ++pos;
    }
  }
  if (in_field) fields.push_back(text.substr(field_start));
  return fields;
}

}  // namespace quorvel

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The 29 white-space characters: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes white space at both ends of UTF-8 text; the inside is left alone.
std::string_view trim(std::string_view text);

// Splits UTF-8 text into fields at runs of white space; no empty fields.
std::vector<std::string_view> split_fields(std::string_view text);

// ASCII helpers for protocol text (header names, media types, reply codes, markup
// words): only the ASCII letters are folded, whatever the bytes around them.

// Blanks in headers, and the ASCII white space of markup: tab, LF, FF, CR and space.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kAsciiWhiteSpace = "\t\n\f\r ";

inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` without the characters of `set` at either end.
std::string_view trim_any(std::string_view text, std::string_view set);
// `text` without blanks (kBlanks) at either end: a header field's name or value, on the
// path of every field of every answer.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);
bool contains_ignoring_ascii_case(std::string_view text, std::string_view word);

// A size as a log line states a limit: "64 MiB" where it is whole mebibytes, else the
// number and `bytes_word` ("bytes", "字节").
std::string size_text(std::size_t bytes, std::string_view bytes_word);

// Characters that no text from outside may carry into the log or onto a terminal, where
// they could clear the screen, recolour it or forge lines: the C0 controls, DEL and the
// C1 controls (U+0080..U+009F, which some terminals obey), and bytes that are not
// well-formed UTF-8 (a lone 0x9B is a C1 control to an 8-bit terminal).
struct CharAt {
  std::size_t length;  // of the character, or of the maximal ill-formed subpart
  bool control;        // one of those above
};
// The character that starts at `pos` (< text.size()).
CharAt char_at(std::string_view text, std::size_t pos);

// True when every byte of `text` is printable ASCII (U+0020..U+007E), as nearly every
// link and address is. Eight bytes at a time: on the crawl's path for every link, where
// a byte loop cost a tenth of a crawl's instructions.
inline bool is_printable_ascii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  const auto outside = [](std::uint64_t w) {
    const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w;  // a byte < 0x20 (or >= 0x80)
    const std::uint64_t above_tilde = (w + kOnes) | w;          // a byte > 0x7E
    return ((below_space | above_tilde) & kHighs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (outside(w)) return false;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return false;  // char is signed: high bytes < 0
  }
  return true;
}

// The position of the first such character other than a line feed, or npos.
std::size_t find_unprintable(std::string_view text);

// `text` as a log shows it: each such character other than a line feed replaced by
// U+FFFD, so that lines stay lines and nothing else controls the terminal.
std::string printable(std::string_view text);

// Full Unicode case mappings of the root locale, on UTF-8 (U+0130 becomes "i̇", "ß"
// becomes "SS"). Text that is not valid UTF-8 comes back unchanged.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace quorvel

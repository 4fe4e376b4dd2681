#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// UTF-8 validation and repair, kept inline: they sit on the path of every response body.
namespace quorvel::utf8 {

inline bool has_high_byte(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080u) != 0;
}

// The end of the run of ASCII bytes that starts at `p`, eight bytes at a time.
inline const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8 && !has_high_byte(p)) p += 8;
  while (p != end && *p < 0x80) ++p;
  return p;
}

// The length of the well-formed sequence that starts at `p` (a non-ASCII byte), or 0
// when it is ill-formed. Then `subpart` is the length of its maximal subpart: the longest
// start that could still begin a well-formed sequence, at least 1. Replacing each maximal
// subpart by one U+FFFD is what Unicode recommends and what ICU's converter does.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end,
                                   std::size_t& subpart) {
  const unsigned char lead = *p;
  std::size_t length;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // overlong
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // overlong
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    subpart = 1;
    return 0;
  }
  const auto available = static_cast<std::size_t>(end - p);
  std::size_t i = 1;
  if (i < available && p[i] >= second_low && p[i] <= second_high) {
    for (++i; i < length && i < available && (p[i] & 0xC0) == 0x80;) ++i;
  }
  if (i == length) return length;
  subpart = i;
  return 0;
}

// The end of the well-formed UTF-8 that starts at `p`.
inline const unsigned char* skip_valid(const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    if (*p < 0x80) {
      p = skip_ascii(p, end);
      continue;
    }
    std::size_t subpart;
    const std::size_t length = sequence_length(p, end, subpart);
    if (length == 0) break;
    p += length;
  }
  return p;
}

inline const unsigned char* bytes_begin(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline std::size_t ascii_prefix_length(std::string_view bytes) {
  const unsigned char* begin = bytes_begin(bytes);
  return static_cast<std::size_t>(skip_ascii(begin, begin + bytes.size()) - begin);
}

// Writes the UTF-8 form of a Latin-1 byte without a branch. The second byte is written
// even for ASCII, so the output needs one byte of room beyond the text.
inline unsigned char* put_latin1(unsigned char* out, unsigned char byte) {
  const unsigned high = byte >> 7;
  out[0] = high ? static_cast<unsigned char>(0xC0 | (byte >> 6)) : byte;
  out[1] = static_cast<unsigned char>(0x80 | (byte & 0x3F));
  return out + 1 + high;
}

// Writes the UTF-8 form of `latin1` (every byte the code point of the same number) to
// `out`, which has room for twice its size plus one byte; returns the end. ASCII goes
// eight bytes at a time.
inline char* widen_latin1(std::string_view latin1, char* out_begin) {
  const unsigned char* in = bytes_begin(latin1);
  const unsigned char* const end = in + latin1.size();
  auto* out = reinterpret_cast<unsigned char*>(out_begin);
  for (; end - in >= 8; in += 8) {
    if (has_high_byte(in)) {
      for (int i = 0; i < 8; ++i) out = put_latin1(out, in[i]);
    } else {
      std::memcpy(out, in, 8);
      out += 8;
    }
  }
  while (in != end) out = put_latin1(out, *in++);
  return reinterpret_cast<char*>(out);
}

// `out` becomes the UTF-8 form of `latin1`.
inline void assign_widened(std::string_view latin1, std::string& out) {
  out.resize(2 * latin1.size() + 1);
  out.resize(static_cast<std::size_t>(widen_latin1(latin1, out.data()) - out.data()));
}

inline bool is_ascii(std::string_view bytes) {
  return ascii_prefix_length(bytes) == bytes.size();
}

inline bool is_valid(std::string_view bytes) {
  const unsigned char* end = bytes_begin(bytes) + bytes.size();
  return skip_valid(bytes_begin(bytes), end) == end;
}

// `bytes` with each maximal subpart of an ill-formed sequence replaced by U+FFFD; valid
// text comes back as it is, without a copy.
inline std::string replace_invalid(std::string bytes) {
  const unsigned char* p = bytes_begin(bytes);
  const unsigned char* const end = p + bytes.size();
  const unsigned char* valid_end = skip_valid(p, end);
  if (valid_end == end) return bytes;

  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size() + 16);  // grows by itself if many bytes are bad
  for (;;) {
    text.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(valid_end - p));
    if (valid_end == end) break;
    std::size_t subpart = 1;
    sequence_length(valid_end, end, subpart);
    text.append(replacement);
    p = valid_end + subpart;
    valid_end = skip_valid(p, end);
  }
  return text;
}

}  // namespace quorvel::utf8

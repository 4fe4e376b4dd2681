#pragma once

// What the fuzz targets share: a property check that stops the run with a message
// libFuzzer shows next to the input that broke it.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/utf8.h"

namespace quorvel::fuzz {

[[noreturn]] inline void violated(const char* property, const char* file, int line) {
  std::fprintf(stderr, "\n%s:%d: property violated: %s\n", file, line, property);
  __builtin_trap();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `part` is a view into `whole` (an empty view anywhere counts).
inline bool lies_within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto p = reinterpret_cast<std::uintptr_t>(part.data());
  return p >= begin && p + part.size() <= begin + whole.size();
}

// True when `text` is well-formed UTF-8 without any C0 control but the line feed, DEL
// or C1 control: what every line of a log must be, whatever a site or server sent.
inline bool free_of_controls(std::string_view text) {
  if (!utf8::is_valid(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;  // U+0080..
  }
  return true;
}

}  // namespace quorvel::fuzz

// Kept as a macro so that the message names the failing expression and its line.
#define FUZZ_REQUIRE(condition) \
  ((condition) ? void(0) : ::quorvel::fuzz::violated(#condition, __FILE__, __LINE__))

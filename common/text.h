#pragma once

#include <string_view>
#include <vector>

namespace quorvel {

// The 29 white-space characters: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes white space at both ends of UTF-8 text; the inside is left alone.
std::string_view trim(std::string_view text);

// Compares protocol words (header names, media types) with ASCII letters folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Splits UTF-8 text into fields at runs of white space; no empty fields.
std::vector<std::string_view> split_fields(std::string_view text);

}  // namespace quorvel

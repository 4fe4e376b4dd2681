// Body decoding on any bytes under any Content-Type. The input's first line is the
// header value, the rest is the body. Whatever the charset named or guessed, the text
// must be valid UTF-8; where the header leaves no choice, it must be the exact text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"
#include "http_scan/decode.h"
#include "tests/fuzz/check.h"

namespace {

// ISO-8859-1 done the slow way: every byte is the code point of its value.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view content_type =
      newline == input.npos ? std::string_view() : input.substr(0, newline);
  const std::string body(newline == input.npos ? input : input.substr(newline + 1));

  const std::string text = quorvel::decode_body(body, content_type);
  FUZZ_REQUIRE(quorvel::utf8::is_valid(text));
  if (body.empty()) FUZZ_REQUIRE(text.empty());

  // Without any "=" the header names no charset: text/* is ISO-8859-1, and a body that
  // is valid UTF-8 (and has no NUL or ESC that could make it UTF-16 or ISO-2022) is
  // taken as it is.
  if (content_type.find('=') == content_type.npos) {
    const std::string_view media_type =
        quorvel::trim_any(content_type.substr(0, content_type.find(';')), quorvel::kBlanks);
    if (quorvel::starts_with_ignoring_ascii_case(media_type, "text/")) {
      FUZZ_REQUIRE(text == latin1_to_utf8(body));
    } else if (quorvel::utf8::is_valid(body) &&
               body.find_first_of(std::string_view("\0\x1B", 2)) == body.npos) {
      FUZZ_REQUIRE(text == body);
    }
  }

  // The charsets servers name most.
  const std::string as_utf8 = quorvel::decode_body(body, "text/html; charset=UTF-8");
  FUZZ_REQUIRE(quorvel::utf8::is_valid(as_utf8));
  if (quorvel::utf8::is_valid(body)) FUZZ_REQUIRE(as_utf8 == body);
  FUZZ_REQUIRE(quorvel::decode_body(body, "text/html; charset=\"iso-8859-1\"") ==
               latin1_to_utf8(body));
  const std::string as_1252 = quorvel::decode_body(body, "text/html;charset=windows-1252");
  FUZZ_REQUIRE(quorvel::utf8::is_valid(as_1252));
  if (quorvel::utf8::is_ascii(body)) FUZZ_REQUIRE(as_1252 == body);
  return 0;
}

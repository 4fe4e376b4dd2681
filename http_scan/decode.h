#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

// Decodes a response body to UTF-8 text, choosing the charset from the Content-Type
// header value (may be empty): its charset parameter; else ISO-8859-1 for text/*;
// else UTF-8 for JSON types; else one detected from the bytes. Unknown charsets and
// failed detection fall back to UTF-8. Invalid bytes become U+FFFD. Never fails.
std::string decode_body(std::string body, std::string_view content_type);

// The same for body after body, reusing its memory: ISO-8859-1, the usual reading of
// text/* without a charset, is widened into a buffer kept from page to page.
class BodyDecoder {
 public:
  // The body's text, valid until the next call.
  std::string_view decode(std::string body, std::string_view content_type);

 private:
  std::string_view decode_as(std::string body, const std::string& charset);
  std::string_view widen_latin1(std::string body);
  std::string_view keep(std::string text);

  std::string kept_;                 // a body taken as it is, or converted by ICU
  std::unique_ptr<char[]> widened_;  // ISO-8859-1 widened to UTF-8
  std::size_t widened_capacity_ = 0;
};

}  // namespace quorvel

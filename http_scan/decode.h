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

// A body as the link tokenizer takes it: UTF-8 text, or ISO-8859-1 bytes as received.
// The tokenizer reads markup the same in both forms, since every byte above 0x7F is
// text to it either way, so a Latin-1 page need not be widened as a whole: only the
// link values taken from it are.
struct PageText {
  std::string_view text;
  bool latin1 = false;
};

// The same for body after body, reusing its memory.
class BodyDecoder {
 public:
  // The body's text, valid until the next call.
  std::string_view decode(std::string body, std::string_view content_type);
  // The body's text, or its Latin-1 bytes (the usual reading of text/* without a
  // charset), valid until the next call.
  PageText decode_page(std::string body, std::string_view content_type);

 private:
  PageText decode_as(std::string body, const std::string& charset);
  PageText keep(std::string text, bool latin1 = false);
  std::string_view widen(std::string_view latin1);

  std::string kept_;                 // a body taken as it is, or converted by ICU
  std::unique_ptr<char[]> widened_;  // ISO-8859-1 widened to UTF-8
  std::size_t widened_capacity_ = 0;
};

}  // namespace quorvel

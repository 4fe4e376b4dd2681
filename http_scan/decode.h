#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Decodes a response body to UTF-8 text, choosing the charset from the Content-Type
// header value (may be empty): its charset parameter; else ISO-8859-1 for text/*;
// else UTF-8 for JSON types; else one detected from the bytes. Unknown charsets and
// failed detection fall back to UTF-8. Invalid bytes become U+FFFD. Never fails.
std::string decode_body(std::string body, std::string_view content_type);

}  // namespace quorvel

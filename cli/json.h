#pragma once

#include <string>
#include <string_view>

namespace quorvel::cli {

// Appends `text` as a JSON string, quotes included. Any bytes give valid JSON: each
// ill-formed UTF-8 sequence becomes U+FFFD, as a decoder would show it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel::cli

#pragma once

#include <string>
#include <string_view>

namespace quorvel::cli {

// Appends `text` as a JSON string, quotes included. Any bytes give valid JSON: each
// ill-formed UTF-8 sequence becomes U+FFFD, as a decoder would show it. Every control
// character (C0, DEL, C1) is written as an escape, so the text stays exact and none
// reaches a terminal that shows the report.
void append_json_string(std::string& out, std::string_view text);

// The same, for JSON that stands inside an HTML script element: "<", ">" and "&" are
// escaped too, so that no text can end the element ("</script>") or open a comment
// there, and U+2028 and U+2029, which older script parsers take for line ends.
void append_script_json_string(std::string& out, std::string_view text);

}  // namespace quorvel::cli

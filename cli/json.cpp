#include "cli/json.h"

#include "common/utf8.h"

namespace quorvel::cli {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const unsigned char* p = utf8::bytes_begin(text);
  const unsigned char* const end = p + text.size();
  while (p != end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t subpart = 0;
      const std::size_t length = utf8::sequence_length(p, end, subpart);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        p += subpart;
      } else if (length == 2 && c == 0xC2 && p[1] < 0xA0) {
        // A C1 control, escaped like the others: the text stays exact, and a report
        // read on a terminal cannot control it.
        out += "\\u00";
        out += kHex[p[1] >> 4];
        out += kHex[p[1] & 0xF];
        p += 2;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++p;
    } else {
      out += static_cast<char>(c);
      ++p;
    }
  }
  out += '"';
}

}  // namespace quorvel::cli

/*
 * Writes text as quoted JSON strings in one pass over the bytes, replacing ill-formed UTF-8 and
 * escaping what must not appear raw. Both public functions share that pass and differ only in
 * in_script, which adds the escapes needed inside a script element.
 */
#include "cli/json.h"

#include "common/utf8.h"

namespace quorvel::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view text, bool in_script) {
  out += '"';
  const unsigned char* p = utf8::bytes_begin(text);
  const unsigned char* const end = p + text.size();
  while (p != end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t subpart = 0;
      // A length of 0 means ill-formed input; subpart then says how many bytes the one replacement
      // character stands for, and the loop advances by it.
      const std::size_t length = utf8::sequence_length(p, end, subpart);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        p += subpart;
      } else if (length == 2 && c == 0xC2 && p[1] < 0xA0) {
        // A C1 control, escaped like the others: the text stays exact, and a report
        // read on a terminal cannot control it.
        append_escape(out, p[1]);
        p += 2;
      } else if (in_script && length == 3 && c == 0xE2 && p[1] == 0x80 &&
                 (p[2] == 0xA8 || p[2] == 0xA9)) {
        append_escape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20 || c == 0x7F || (in_script && (c == '<' || c == '>' || c == '&'))) {
      append_escape(out, c);
      ++p;
    } else {
      out += static_cast<char>(c);
      ++p;
    }
  }
  out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_string(out, text, false);
}

void append_script_json_string(std::string& out, std::string_view text) {
  append_string(out, text, true);
}

}  // namespace quorvel::cli

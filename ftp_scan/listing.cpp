/*
 * Works on one listing line at a time and keeps nothing between calls: the last field gives the
 * name, the line's start or a <DIR> mark tells a directory, and directory path and name are joined
 * into the entry's path.
 */
#include "ftp_scan/listing.h"

#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace quorvel {

std::string_view entry_name(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  return fields.empty() ? std::string_view() : fields.back();
}

bool is_directory_line(std::string_view line) {
  if (line.empty()) return false;
  if (utf8::is_ascii(line)) {
    // For pure ASCII, folding ASCII case is enough, and no upper-cased copy is built.
    return line[0] == 'd' || line[0] == 'D' || contains_ignoring_ascii_case(line, "<DIR>");
  }
  // Full upper-casing, so that for instance U+0131 (dotless i) becomes "I".
  const std::string upper = unicode_upper(line);
  return upper.starts_with('D') || upper.find("<DIR>") != std::string::npos;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string entry_path(std::string_view dir_path, std::string_view name) {
  // The root "/" becomes empty here, so "/" and "pub" give "/pub", not "//pub".
  const std::string_view base = without_trailing_slashes(dir_path);
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base).append("/").append(name);
  return path;
}

}  // namespace quorvel

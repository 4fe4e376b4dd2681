#include "ftp_scan/listing.h"

#include <unicode/ustring.h>

#include <vector>

#include "common/text.h"

namespace quorvel {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ascii_holds_dir(std::string_view line) {
  constexpr std::string_view kDir = "<DIR>";
  for (size_t i = 0; i + kDir.size() <= line.size(); ++i) {
    size_t k = 0;
    while (k < kDir.size() && ascii_upper(line[i + k]) == kDir[k]) ++k;
    if (k == kDir.size()) return true;
  }
  return false;
}

// Upper-cases by the root locale's full mapping, so that for instance U+0131 (dotless
// i) becomes "I" and U+00DF becomes "SS". Listing lines are valid UTF-8 by the time
// they get here.
std::u16string unicode_upper(std::string_view line) {
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(line.size() + 1);
  int32_t length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, line.data(),
                       static_cast<int32_t>(line.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  std::u16string upper(static_cast<size_t>(length) * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()),
                                            wide.data(), length, "", &status);
  if (U_FAILURE(status)) return {};
  upper.resize(static_cast<size_t>(upper_length));
  return upper;
}

}  // namespace

std::string_view entry_name(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  return fields.empty() ? std::string_view() : fields.back();
}

bool is_directory_line(std::string_view line) {
  if (line.empty()) return false;
  if (is_ascii(line)) return line[0] == 'd' || line[0] == 'D' || ascii_holds_dir(line);
  const std::u16string upper = unicode_upper(line);
  return upper.starts_with(u"D") || upper.find(u"<DIR>") != std::u16string::npos;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string entry_path(std::string_view dir_path, std::string_view name) {
  const std::string_view base = without_trailing_slashes(dir_path);
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base).append("/").append(name);
  return path;
}

}  // namespace quorvel

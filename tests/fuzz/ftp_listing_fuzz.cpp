// The listing-line rules on any bytes: the input's first line is a directory path, the
// rest one line of a listing. The name is the line's last field, taken from the line
// itself; the entry's path is the directory, one "/" and the name, and the result
// section shows it as one line free of control characters; and the directory test gives
// the same answer by its ASCII shortcut as by full Unicode upper-casing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result_section.h"
#include "common/text.h"
#include "common/utf8.h"
#include "ftp_scan/listing.h"
#include "tests/fuzz/check.h"

namespace {

class ResultLog : public quorvel::OutputLog {
 public:
  void scroll_to_end() override {}
  std::string text;

 protected:
  void write_text(std::string_view t) override { text.append(t); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string dir(input.substr(0, newline));
  const std::string line(newline == input.npos ? std::string_view() : input.substr(newline + 1));

  // The name: the last field, a view into the line, with nothing but white space after
  // it and none inside it.
  const std::string_view name = quorvel::entry_name(line);
  const std::vector<std::string_view> fields = quorvel::split_fields(line);
  if (fields.empty()) {
    FUZZ_REQUIRE(name.empty());
  } else {
    FUZZ_REQUIRE(!name.empty());
    FUZZ_REQUIRE(name.data() == fields.back().data() && name.size() == fields.back().size());
  }
  FUZZ_REQUIRE(quorvel::fuzz::lies_within(name, line));
  if (!name.empty()) {
    const std::vector<std::string_view> inside = quorvel::split_fields(name);
    FUZZ_REQUIRE(inside.size() == 1 && inside[0] == name);
    const std::size_t end = static_cast<std::size_t>(name.data() - line.data()) + name.size();
    FUZZ_REQUIRE(quorvel::split_fields(std::string_view(line).substr(end)).empty());
  }
  // Trimming never cuts into the name.
  if (quorvel::utf8::is_valid(line)) FUZZ_REQUIRE(quorvel::trim(line).ends_with(name));

  // The path: the directory without trailing slashes, "/", the name.
  const std::string path = quorvel::entry_path(dir, name);
  const std::string_view base = quorvel::without_trailing_slashes(dir);
  FUZZ_REQUIRE(path.ends_with(name));
  FUZZ_REQUIRE(path.size() == base.size() + 1 + name.size());
  FUZZ_REQUIRE(path.starts_with(base) && path[base.size()] == '/');
  FUZZ_REQUIRE(!base.ends_with('/'));

  // The path as the result section shows it: one line, no control character in it,
  // whatever the listing held.
  ResultLog log;
  quorvel::write_result_section(log, "=== FTP 结果 ===", {path});
  FUZZ_REQUIRE(quorvel::fuzz::free_of_controls(log.text));
  FUZZ_REQUIRE(std::count(log.text.begin(), log.text.end(), '\n') == 5);

  // The directory test. Listings reach it only as valid UTF-8, so only such lines count.
  if (quorvel::utf8::is_valid(line)) {
    const bool directory = quorvel::is_directory_line(line);
    const std::string upper = quorvel::unicode_upper(line);
    FUZZ_REQUIRE(directory == (upper.starts_with('D') || upper.find("<DIR>") != upper.npos));
    if (line.starts_with('d') || line.starts_with('D')) FUZZ_REQUIRE(directory);
    if (quorvel::contains_ignoring_ascii_case(line, "<dir>")) FUZZ_REQUIRE(directory);
  }
  return 0;
}

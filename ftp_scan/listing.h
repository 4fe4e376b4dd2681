#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The rules for one line of a directory listing, whatever the server's format.

// The entry's name: the last field of the line, fields being split at runs of white
// space. Empty for a line without any field, which names no entry.
std::string_view entry_name(std::string_view line);

// True when the line's first character is "d" or "D", or the line holds "<DIR>" in any
// letter case after full Unicode upper-casing (so "<dır>" with a dotless i counts).
bool is_directory_line(std::string_view line);

// `path` without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view path);

// The path of an entry: the directory's path without its trailing slashes, "/", the
// name. Nothing else is normalised.
std::string entry_path(std::string_view dir_path, std::string_view name);

}  // namespace quorvel

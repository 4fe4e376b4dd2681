#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// What the tree tells of one address.
enum class EntryState : std::uint8_t {
  // Met in links but never requested (an image, a script, a style sheet, a page the
  // crawl did not reach); every file of an FTP walk.
  not_requested = 0,
  answered = 1,  // requested and answered with success
  failed = 2,    // requested, and the request failed
};

// The inventory as the HTML report's tree, written as JSON while the result section goes
// by, one entry at a time, in its order. An address is cut into folders after each "/"
// of its path ("http://host/", "docs/", "api/"), the rest (a file's name, with its query
// and fragment) being a leaf in the last of them; an address that ends with "/" is that
// folder itself. Entries that share a folder come one after another in sorted order, so
// only the folders on the current path are open at any time, and the tree goes out as it
// grows, in memory the depth of one path.
//
// The JSON is an array of nodes (the top level), each one of
//   folder: ["name/", [nodes...], count]      count = addresses at or below it
//           ["name/", [nodes...], count, state(, error)]   when the folder is an address
//   leaf:   [shared, "rest"(, state(, error))]
// where a leaf's name is the first `shared` UTF-16 units of the leaf before it in the
// same folder, then "rest" (the names of a folder share long beginnings: a page and its
// fragments, numbered files), state is an EntryState (0 when left out) and error an index
// into the report's table of error texts. Every text is valid UTF-8, written with
// append_script_json_string.
class TreeWriter {
 public:
  // `out` receives the JSON as it is made; its owner may take what is there (and clear
  // it) between calls.
  explicit TreeWriter(std::string& out);

  // `shown` is the entry as the report shows it; `error` counts only for `failed`.
  void add(std::string_view shown, EntryState state, std::uint32_t error = 0);
  // Closes the folders still open and the top level. Nothing may be added after it.
  void finish();

 private:
  struct Folder {
    explicit Folder(std::size_t name_end) : end(name_end) {}
    std::size_t end;  // of its name in path_
    std::size_t count = 0;
    bool has_nodes = false;
    bool is_address = false;
    EntryState state = EntryState::not_requested;
    std::uint32_t error = 0;
    std::string last_leaf;  // the name of the leaf before, for the shared beginning
  };

  void open_folder(std::string_view name);
  void close_folder();
  void add_leaf(std::string_view name, EntryState state, std::uint32_t error);
  void start_node(Folder& parent);
  void append_state(EntryState state, std::uint32_t error);

  std::string& out_;
  std::vector<Folder> open_;       // open_[0] is the top level
  std::string path_;               // the names of the open folders, one after another
  std::vector<std::size_t> ends_;  // reused: the folder ends of the entry being added
};

// Where the folders of `shown` end: the position after each "/" that closes one. The
// first folder runs from the start through the "/" after the network location
// ("http://host/", "ftp://host/"); without a scheme and "//", from the start through the
// first "/". The path ends at the first "?" or "#".
void folder_ends(std::string_view shown, std::vector<std::size_t>& ends);

// The length in bytes of the longest common beginning of two UTF-8 texts that ends
// between characters.
std::size_t shared_beginning(std::string_view a, std::string_view b);
// The length of UTF-8 text in UTF-16 units, in which a script counts string lengths.
std::size_t utf16_units(std::string_view text);

}  // namespace quorvel::cli

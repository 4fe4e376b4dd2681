/*
 * Turns a run of addresses into nested JSON nodes, appended to a string that the caller owns. add
 * cuts an entry with folder_ends, closes the open folders it does not share, opens its new ones,
 * then adds a leaf or marks the folder itself. open_ and path_ carry the state between calls:
 * path_ joins the open folders' names, and a Folder's end is a position in it. finish has to come
 * last, because it writes the brackets still owed.
 */
#include "cli/html_tree.h"

#include <algorithm>

#include "cli/json.h"
#include "common/text.h"

namespace quorvel::cli {

namespace {

// Letters, digits, "+", "-" and ".", after a letter: RFC 3986's scheme.
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

void folder_ends(std::string_view shown, std::vector<std::size_t>& ends) {
  ends.clear();
  std::size_t from = 0;
  const std::size_t scheme_end = shown.find("://");
  // A "://" with no scheme before it, as inside a query, does not move the start.
  if (scheme_end != std::string_view::npos && is_scheme(shown.substr(0, scheme_end))) {
    from = scheme_end + 3;
  }
  const std::size_t path_end = std::min(shown.find_first_of("?#", from), shown.size());
  for (std::size_t slash = shown.find('/', from); slash < path_end;
       slash = shown.find('/', slash + 1)) {
    ends.push_back(slash + 1);
  }
}

std::size_t shared_beginning(std::string_view a, std::string_view b) {
  const auto [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  auto n = static_cast<std::size_t>(end_a - a.begin());
  // Back to the start of a character cut in two (a continuation byte is 10xxxxxx).
  const std::string_view longer = a.size() > n ? a : b;
  // C3 A9 against C3 A8 differ at byte 1, a continuation byte, so n goes back to 0.
  while (n > 0 && n < longer.size() && (static_cast<unsigned char>(longer[n]) & 0xC0) == 0x80) {
    --n;
  }
  return n;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a character begins
    if (byte >= 0xF0) ++units;           // beyond U+FFFF: a surrogate pair
  }
  return units;
}

TreeWriter::TreeWriter(std::string& out) : out_(out) {
  out_ += '[';
  open_.push_back(Folder{0});
}

void TreeWriter::add(std::string_view shown, EntryState state, std::uint32_t error) {
  folder_ends(shown, ends_);
  // The folders of this entry that are open already: the path's first ones.
  std::size_t common = 0;
  // open_[0] is the top level, so folder i of the entry is compared with open_[i + 1]. Equal ends
  // keep both substr calls within the same range.
  while (common < ends_.size() && common + 1 < open_.size()) {
    const std::size_t begin = common == 0 ? 0 : ends_[common - 1];
    const std::size_t end = ends_[common];
    if (open_[common + 1].end != end ||
        shown.substr(begin, end - begin) != std::string_view(path_).substr(begin, end - begin)) {
      break;
    }
    ++common;
  }
  while (open_.size() > common + 1) close_folder();
  for (std::size_t i = common; i < ends_.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    open_folder(shown.substr(begin, ends_[i] - begin));
  }
  const std::string_view leaf = shown.substr(ends_.empty() ? 0 : ends_.back());
  Folder& folder = open_.back();
  // Only the first entry that ends here marks the folder; a repeated one becomes a leaf with an
  // empty name and is still counted.
  if (leaf.empty() && open_.size() > 1 && !folder.is_address) {
    folder.is_address = true;
    folder.state = state;
    folder.error = error;
    ++folder.count;
    return;
  }
  add_leaf(leaf, state, error);
}

void TreeWriter::finish() {
  while (open_.size() > 1) close_folder();
  out_ += ']';
}

void TreeWriter::start_node(Folder& parent) {
  if (parent.has_nodes) out_ += ',';
  parent.has_nodes = true;
}

void TreeWriter::open_folder(std::string_view name) {
  start_node(open_.back());
  out_ += '[';
  append_script_json_string(out_, name);
  out_ += ",[";
  path_.append(name);
  open_.push_back(Folder{path_.size()});
}

void TreeWriter::close_folder() {
  // Moved out first, as pop_back destroys the element.
  Folder folder = std::move(open_.back());
  open_.pop_back();
  out_ += "],";
  out_ += std::to_string(folder.count);
  // State 0 is written here too: its presence is what marks the folder as an address.
  if (folder.is_address) {
    out_ += ',';
    append_state(folder.state, folder.error);
  }
  out_ += ']';
  path_.resize(open_.back().end);
  open_.back().count += folder.count;
}

void TreeWriter::add_leaf(std::string_view name, EntryState state, std::uint32_t error) {
  Folder& folder = open_.back();
  start_node(folder);
  // After "page1.html", "page2.html" becomes [4,"2.html"]; the first leaf of a folder shares 0.
  const std::size_t shared = shared_beginning(folder.last_leaf, name);
  out_ += '[';
  out_ += std::to_string(utf16_units(name.substr(0, shared)));
  out_ += ',';
  append_script_json_string(out_, name.substr(shared));
  if (state != EntryState::not_requested) {
    out_ += ',';
    append_state(state, error);
  }
  out_ += ']';
  folder.last_leaf.assign(name);
  ++folder.count;
}

void TreeWriter::append_state(EntryState state, std::uint32_t error) {
  out_ += static_cast<char>('0' + static_cast<int>(state));
  if (state == EntryState::failed) {
    out_ += ',';
    out_ += std::to_string(error);
  }
}

}  // namespace quorvel::cli

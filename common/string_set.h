#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A 64-bit hash of `text`, reading it 16 bytes at a time and mixing by 64x64->128-bit
// multiplication: several times as fast as std::hash on addresses of typical length.
std::uint64_t hash_text(std::string_view text);

// A set of strings for the crawl's `visited` and `collected`. Every link of every page
// is looked up, so lookups must be cheap: the strings sit back to back in big blocks,
// and a flat table of (entry, hash tag) over them costs one cache miss for the table
// and one for the string, where a node-based set takes about four, and two allocations
// per entry. Blocks never move, so growing never copies the strings: a buffer that
// doubles would, for a moment, hold them twice, at the size the scan-state budget
// allows. Iterates in the order of insertion, as string views that stay valid until
// the set is cleared.
class StringSet {
  // Where an entry's bytes are, and its hash, kept for growing the table.
  struct Place {
    const char* text;
    std::size_t length;
    std::uint64_t hash;
  };

 public:
  // Entries are numbered from 0 in the order of insertion and keep their number, so
  // that a number can stand for an entry's text, in 4 bytes.
  struct Inserted {
    std::uint32_t index;  // the entry that holds the text
    bool added;           // whether it was not in the set yet
  };
  Inserted insert_entry(std::string_view text);
  // True when `text` was not in the set yet.
  bool insert(std::string_view text) { return insert_entry(text).added; }
  bool contains(std::string_view text) const { return find(text).has_value(); }
  // The entry that holds `text`, if any.
  std::optional<std::uint32_t> find(std::string_view text) const;
  // The text of entry `index`.
  std::string_view operator[](std::uint32_t index) const { return text_of(entries_[index]); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Empties the set and gives its memory back.
  void clear();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return set_->text_of(*place_); }
    const_iterator& operator++() {
      ++place_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++place_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return place_ == other.place_; }

   private:
    friend class StringSet;
    const_iterator(const StringSet* set, const Place* place) : set_(set), place_(place) {}
    const StringSet* set_ = nullptr;
    const Place* place_ = nullptr;
  };
  const_iterator begin() const { return {this, entries_.data()}; }
  const_iterator end() const { return {this, entries_.data() + entries_.size()}; }

 private:
  // One cell of the table: the entry's index plus one (0 for none) and the high half of
  // its hash, which rules out nearly every other entry without touching its bytes.
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t tag = 0;
  };

  std::string_view text_of(const Place& place) const { return {place.text, place.length}; }
  // The slot that holds `text`, or the empty slot where it would go.
  std::size_t find_slot(std::string_view text, std::uint64_t hash) const;
  void grow();
  // Copies `text` into the last block, or into a new one when it does not fit.
  const char* store(std::string_view text);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;  // of the last block
  std::size_t block_used_ = 0;  // of the last block
  std::vector<Place> entries_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};

}  // namespace quorvel

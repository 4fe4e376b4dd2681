#include "common/string_set.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace quorvel {

namespace {

std::uint64_t read64(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
  return value;
}

std::uint64_t read32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

// The high and low halves of the 128-bit product, folded together.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Links come from the sites being scanned; a seed of the process's own keeps a hostile
// page from choosing addresses that all land on the same slots.
const std::uint64_t kSeed = [] {
  std::random_device source;
  return (std::uint64_t{source()} << 32) ^ source();
}();

// Odd constants with well-spread bits (from the digits of e and the golden ratio).
constexpr std::uint64_t kMul1 = 0xb7e151628aed2a6b;
constexpr std::uint64_t kMul2 = 0x9e3779b97f4a7c15;

}  // namespace

std::uint64_t hash_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::uint64_t state = kSeed ^ n;
  for (; n > 16; p += 16, n -= 16) state = mix(read64(p) ^ kMul1, read64(p + 8) ^ state);
  // The last 1 to 16 bytes, read as two words that may overlap.
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = read64(p);
    b = read64(p + n - 8);
  } else if (n >= 4) {
    a = read32(p);
    b = read32(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n / 2]} << 8) | p[n - 1];
  }
  return mix(mix(a ^ kMul1, b ^ state) ^ kMul2, n ^ kMul1);
}

std::size_t StringSet::find_slot(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return i;
    if (slot.tag == tag && text_of(entries_[slot.entry - 1]) == text) return i;
  }
}

std::optional<std::uint32_t> StringSet::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[find_slot(text, hash_text(text))];
  if (slot.entry == 0) return std::nullopt;
  return slot.entry - 1;
}

StringSet::Inserted StringSet::insert_entry(std::string_view text) {
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  const std::uint64_t hash = hash_text(text);
  Slot& slot = slots_[find_slot(text, hash)];
  if (slot.entry != 0) return {slot.entry - 1, false};
  if (entries_.size() == UINT32_MAX - 1) throw std::length_error("too many entries in a set");
  entries_.push_back({store(text), text.size(), hash});
  slot = {static_cast<std::uint32_t>(entries_.size()), static_cast<std::uint32_t>(hash >> 32)};
  return {slot.entry - 1, true};
}

void StringSet::grow() {
  std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
  slots_.swap(old);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t e = 0; e < entries_.size(); ++e) {
    const std::uint64_t hash = entries_[e].hash;
    std::size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = {e + 1, static_cast<std::uint32_t>(hash >> 32)};
  }
}

const char* StringSet::store(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > block_size_ - block_used_) {
    // Small sets stay small; big ones waste at most the end of each 1 MiB block.
    constexpr std::size_t kFirstBlock = 4 * 1024, kLargestBlock = 1024 * 1024;
    block_size_ = std::max(text.size(), std::clamp(2 * block_size_, kFirstBlock, kLargestBlock));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char* place = blocks_.back().get() + block_used_;
  std::memcpy(place, text.data(), text.size());
  block_used_ += text.size();
  return place;
}

void StringSet::clear() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  block_size_ = 0;
  block_used_ = 0;
  std::vector<Place>().swap(entries_);
  std::vector<Slot>().swap(slots_);
}

}  // namespace quorvel

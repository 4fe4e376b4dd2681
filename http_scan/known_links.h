#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/string_set.h"

namespace quorvel {

// Link values, as written, whose handling on pages of one directory is known: either
// it can change nothing any more (their address is off the site or too long, or it is
// collected already and not a page left to visit), or their address is a collected
// page, which is to be followed unless it has been visited since. Sites repeat the same
// menus on every page, so most links of a page are such values, and looking one up here
// costs a fraction of cleaning, resolving and looking up its address.
//
// A value's address depends on the page only through the page's directory, as long as
// the value is not empty and does not begin with "?" or "#" (see
// ReferenceResolver::directory); only such values are kept. Collected and visited
// addresses stay so for the rest of the scan, so what is known of a value stays true.
class KnownLinks {
 public:
  // What a value is known as: kSettled, or the collected set's entry of its address, a
  // page.
  static constexpr std::uint32_t kSettled = UINT32_MAX;

  // Before the links of a page whose links resolve with `resolver`: values known in
  // another directory are forgotten.
  void enter(const ReferenceResolver& resolver);
  std::optional<std::uint32_t> find(std::string_view value) const {
    if (!may_keep(value)) return std::nullopt;
    const std::optional<std::uint32_t> entry = values_.find(value);
    if (!entry) return std::nullopt;
    return known_[*entry];
  }
  // Notes what `value`, whose text once cleaned is `clean`, is known as, when it may be
  // kept.
  void add(std::string_view value, std::string_view clean, std::uint32_t known);

 private:
  // Whether a value may be kept: one that is empty or begins with "?" or "#" resolves
  // differently on every page. Cleaning only drops blanks and line breaks, so the raw
  // value and its cleaned text agree on this; a page's many links to its own parts
  // ("#section") skip the lookup.
  static bool may_keep(std::string_view text) {
    return !text.empty() && text.front() != '?' && text.front() != '#';
  }

  // A cache, so it forgets everything rather than grow past this.
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

  std::string directory_;
  StringSet values_;
  std::vector<std::uint32_t> known_;  // for each entry of values_
  std::size_t bytes_ = 0;
};

}  // namespace quorvel

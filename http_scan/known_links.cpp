#include "http_scan/known_links.h"

namespace quorvel {

void KnownLinks::enter(const ReferenceResolver& resolver) {
  const std::string_view directory = resolver.directory();
  if (directory == directory_) return;
  directory_.assign(directory);
  values_.clear();
  known_.clear();
  bytes_ = 0;
}

void KnownLinks::add(std::string_view value, std::string_view clean, std::uint32_t known) {
  if (!may_keep(clean)) return;
  // The text, its place in the set's table and what it is known as, roughly.
  const std::size_t cost = value.size() + 36;
  if (bytes_ + cost > kMaxBytes) {
    values_.clear();
    known_.clear();
    bytes_ = 0;
  }
  if (values_.insert(value)) {
    known_.push_back(known);
    bytes_ += cost;
  }
}

}  // namespace quorvel

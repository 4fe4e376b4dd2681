#include "http_scan/settled_links.h"

namespace quorvel {

void SettledLinks::enter(const ReferenceResolver& resolver) {
  const std::string_view directory = resolver.directory();
  if (directory == directory_) return;
  directory_.assign(directory);
  values_.clear();
  bytes_ = 0;
}

void SettledLinks::add(std::string_view value, std::string_view clean) {
  if (!may_keep(clean)) return;
  // The text and, roughly, its place in the set's table.
  const std::size_t cost = value.size() + 32;
  if (bytes_ + cost > kMaxBytes) {
    values_.clear();
    bytes_ = 0;
  }
  if (values_.insert(value)) bytes_ += cost;
}

}  // namespace quorvel

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvel::cli {

// The pages of a crawl that were answered with success, kept for a sitemap in the
// sitemaps.org 0.9 protocol.
class Sitemap {
 public:
  // What one sitemap file may hold, as the protocol says.
  static constexpr std::size_t kMostAddresses = 50'000;
  static constexpr std::size_t kMostBytes = 50 * 1024 * 1024;

  explicit Sitemap(std::string path) : path_(std::move(path)) {}

  // `address` as requested, its password masked; `last_modified` the answer's
  // Last-Modified header, or "". An address listed already is not listed again.
  void add(std::string_view address, std::string_view last_modified);
  std::size_t held_bytes() const { return held_; }

  // Writes the sitemap whole: one file while the pages fit in one, else an index at the
  // path and its parts beside it (NAME-1.xml, NAME-2.xml, ... for NAME.xml), whose
  // addresses in the index are those of the files at the root of the start address's
  // site. Each file goes through a temporary file renamed into place. Throws
  // std::runtime_error when a file cannot be written.
  void write(std::string_view start_address) const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> pages_;  // address, last modified
  std::unordered_set<std::string> listed_;
  std::size_t held_ = 0;
};

// A sitemap can be written at `path`: it names no directory, and its directory exists
// and may be written. The reason why not, or "" when it can.
std::string sitemap_path_problem(const std::string& path);

}  // namespace quorvel::cli

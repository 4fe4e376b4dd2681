/*
 * Gathers the pages of a crawl without repeats, then writes them as sitemap XML. Pages keep the
 * order in which add() first saw them, and write() renders them in memory, splits them by count
 * and size, and sends each file through write_whole. sitemap_path_problem looks at the target path
 * without creating anything, so a write can still fail and throw afterwards.
 */
#include "cli/sitemap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/address.h"
#include "http_client/request.h"

namespace quorvel::cli {

namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kUrlsetStart =
    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
constexpr std::string_view kUrlsetEnd = "</urlset>\n";
constexpr std::string_view kIndexStart =
    "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
constexpr std::string_view kIndexEnd = "</sitemapindex>\n";

// An ampersand, as in ?a=1&b=2, would otherwise begin an entity and break the XML. Escapes go to
// `out` while `text` is read, so they are not escaped again.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
}

std::string url_entry(const std::pair<std::string, std::string>& page) {
  std::string entry = "<url><loc>";
  append_escaped(entry, page.first);
  entry += "</loc>";
  if (!page.second.empty()) entry += "<lastmod>" + page.second + "</lastmod>";
  entry += "</url>\n";
  return entry;
}

// "scheme://host[:port]/" of an address, without any user information.
std::string site_root(std::string_view address) {
  // The address must contain "://": the scheme is cut 3 characters past where that begins, so
  // "http" keeps 7.
  const Authority authority = split_authority(network_location(address));
  std::string root(address.substr(0, address.find("://") + 3));
  root += authority.host;
  if (authority.has_port) root.append(":").append(authority.port);
  return root + "/";
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}

// Writes `text` to `path` through a temporary file beside it, renamed into place, so
// that a reader never sees half a file.
void write_whole(const std::string& path, std::string_view text) {
  std::string temporary = path + ".XXXXXX";
  // Replaces the X's in place, so `temporary` holds the real name for the rename and the cleanup.
  // Being in the target's directory keeps the rename within one file system.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw std::runtime_error(system_error("cannot create a file beside", path));
  // mkstemp makes the file readable by its owner alone; a sitemap is for others to read.
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::string_view rest = text; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data reaches the disk before the rename, so a crash does not leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // Taken now because close() may change errno. An empty text later means that close or rename
  // failed.
  const std::string problem = ok ? "" : system_error("cannot write", temporary);
  // close() stands first so that the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = problem.empty() ? system_error("cannot write", path) : problem;
    ::unlink(temporary.c_str());
    throw std::runtime_error(reason);
  }
}

}  // namespace

void Sitemap::add(std::string_view address, std::string_view last_modified) {
  // Two addresses that redirect to one page, or two pages that differ in their fragment.
  if (!listed_.emplace(address).second) return;
  pages_.emplace_back(address, w3c_date_time(std::string(last_modified)));
  // The address counts twice because listed_ and pages_ each hold a copy.
  held_ += 2 * address.size() + pages_.back().second.size() + 2 * sizeof(std::string) + 64;
}

void Sitemap::write(std::string_view start_address) const {
  // The pages in files, each within the protocol's limits.
  std::vector<std::string> files;
  std::size_t in_file = 0;
  for (const auto& page : pages_) {
    const std::string entry = url_entry(page);
    // The end tag is added only after the loop, so its size is reserved here. Address 50,001
    // starts a second file even when bytes remain.
    const std::size_t closed_size =
        files.empty() ? 0 : files.back().size() + entry.size() + kUrlsetEnd.size();
    if (files.empty() || in_file == kMostAddresses || closed_size > kMostBytes) {
      files.emplace_back(kXmlHead).append(kUrlsetStart);
      in_file = 0;
    }
    files.back() += entry;
    ++in_file;
  }
  if (files.empty()) files.emplace_back(kXmlHead).append(kUrlsetStart);
  for (std::string& file : files) file += kUrlsetEnd;
  if (files.size() == 1) {
    write_whole(path_, files.front());
    return;
  }

  // NAME.xml gets NAME-1.xml and so on beside it, listed in an index at its place.
  const std::string stem = path_.ends_with(".xml") ? path_.substr(0, path_.size() - 4) : path_;
  const std::string site = site_root(start_address);
  std::string index = std::string(kXmlHead) + std::string(kIndexStart);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string part = stem + "-" + std::to_string(i + 1) + ".xml";
    // Parts go before the index, so a failure here throws before an index naming a missing part is
    // written.
    write_whole(part, files[i]);
    index += "<sitemap><loc>";
    // For "out/map.xml" the first part is "out/map-1.xml" and the index names "map-1.xml" under
    // the site root. Without a slash, npos + 1 wraps to 0 and keeps the whole name.
    append_escaped(index, site + part.substr(part.rfind('/') + 1));
    index += "</loc></sitemap>\n";
  }
  index += kIndexEnd;
  write_whole(path_, index);
}

std::string sitemap_path_problem(const std::string& path) {
  struct stat info;
  if (path.empty() || path.ends_with('/') ||
      (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return "\"" + path + "\" is a directory, not a file";
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string directory = parent.empty() ? "." : parent.string();
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "the directory \"" + directory + "\" does not exist";
  }
  // The directory's permission is what counts: write_whole creates a new file there and renames
  // it, without opening an existing sitemap.
  if (::access(directory.c_str(), W_OK) != 0) {
    return "the directory \"" + directory + "\" cannot be written";
  }
  return {};
}

}  // namespace quorvel::cli

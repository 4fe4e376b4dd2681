#include "ftp_scan/walk.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/scan_state.h"
#include "ftp_scan/address.h"
#include "ftp_scan/client.h"
#include "ftp_scan/listing.h"

namespace quorvel {

namespace {

constexpr std::string_view kNoHost = "(无主机名)";

// One directory on the current path of the walk, with what is left of its listing.
struct OpenListing {
  std::string dir_path;
  std::vector<std::string> lines;
  std::size_t next = 0;
};

// True when `path` names a directory that the walk is inside of already (trailing
// slashes aside), which would make it list the same tree again and again.
bool is_ancestor(const std::vector<OpenListing>& stack, std::string_view path) {
  const std::string_view key = without_trailing_slashes(path);
  return std::any_of(stack.begin(), stack.end(), [&](const OpenListing& open) {
    return without_trailing_slashes(open.dir_path) == key;
  });
}

}  // namespace

void walk(FtpClient& client, const std::string& dir_path) {
  // An explicit stack rather than recursion: a deep tree cannot exhaust the thread's
  // stack, and only the listings along the current path stay in memory.
  std::vector<OpenListing> stack;
  std::optional<std::vector<std::string>> first = client.list(dir_path);
  if (!first) return;
  stack.push_back({dir_path, std::move(*first)});

  while (!stack.empty()) {
    OpenListing& top = stack.back();
    if (top.next == top.lines.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& line = top.lines[top.next++];
    const std::string_view name = entry_name(line);
    if (name.empty() || name == "." || name == "..") continue;
    std::string path = entry_path(top.dir_path, name);
    if (!is_directory_line(line)) {
      ftp_files.push_back(std::move(path));
      continue;
    }
    if (stack.size() > static_cast<std::size_t>(kMaxFtpDepth) || is_ancestor(stack, path)) {
      continue;
    }
    std::optional<std::vector<std::string>> listing = client.list(path);
    // `top` may dangle after the push below; it is not used again.
    if (listing) stack.push_back({std::move(path), std::move(*listing)});
  }
}

void scan_ftp(const std::string& url, OutputLog& box, const FtpOptions& options) {
  const FtpTarget target = split_ftp_address(url);
  box.append("[FTP] 连接: " + (target.host.empty() ? std::string(kNoHost) : target.host) + "\n");

  FtpClient client(options.timeout_seconds);
  try {
    client.connect(target.host, options.port);
    client.login();
  } catch (const FtpError& e) {
    box.append("FTP连接失败: " + std::string(e.what()) + "\n");
    return;
  }
  walk(client, target.start_path);
  try {
    client.quit();
  } catch (const FtpError& e) {
    // What the walk found stands even when the session ends badly.
    box.append("FTP连接失败: " + std::string(e.what()) + "\n");
  }
}

void run_ftp_scan(const std::string& url, OutputLog& box, const FtpOptions& options) {
  box.append("开始扫描 FTP: " + mask_password(url) + "\n\n");
  scan_ftp(url, box, options);

  std::vector<std::string> sorted = ftp_files;  // ftp_files keeps the walk's order
  std::sort(sorted.begin(), sorted.end());      // byte order of UTF-8 is code-point order
  box.append("\n=== FTP 结果 ===\n");
  for (const std::string& path : sorted) box.append(path + "\n");
  box.append("\n总计 " + std::to_string(ftp_files.size()) + " 项\n");
}

}  // namespace quorvel

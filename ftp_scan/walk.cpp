#include "ftp_scan/walk.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/result_section.h"
#include "common/scan_state.h"
#include "common/stop_request.h"
#include "ftp_scan/address.h"
#include "ftp_scan/client.h"
#include "ftp_scan/listing.h"

namespace quorvel {

namespace {

constexpr std::string_view kHeader = "开始扫描 FTP: ";
constexpr std::string_view kConnecting = "[FTP] 连接: ";
constexpr std::string_view kNoHost = "(无主机名)";
constexpr std::string_view kFailure = "FTP连接失败: ";
constexpr std::string_view kResultHeading = "=== FTP 结果 ===";

// How long QUIT may take after a stop. A server answers at once, so this leaves room for
// the round trips of a slow link (the abandoned command's replies come first), and keeps
// a user who pressed Ctrl-C waiting no longer; a second Ctrl-C ends the wait at once.
constexpr int kLeaveAfterStopMs = 2000;

// One directory on the current path of the walk, with what is left of its listing.
struct OpenListing {
  std::string dir_path;
  std::vector<std::string> lines;
  std::size_t cost = 0;  // what the lines count against the state budget
  std::size_t next = 0;
};

// True when `path` names a directory that the walk is inside of already (trailing
// slashes aside), which would make it list the same tree again and again.
bool is_ancestor(std::span<const OpenListing> stack, std::string_view path) {
  const std::string_view key = without_trailing_slashes(path);
  return std::any_of(stack.begin(), stack.end(), [&](const OpenListing& open) {
    return without_trailing_slashes(open.dir_path) == key;
  });
}

// What a line of the listing on top of `stack` is to the walk.
struct Entry {
  enum class Kind { none, file, directory } kind = Kind::none;  // none: passed over
  std::string path;
};
Entry entry_of(std::span<const OpenListing> stack, const std::string& line) {
  const std::string_view name = entry_name(line);
  if (name.empty() || name == "." || name == "..") return {};
  std::string path = entry_path(stack.back().dir_path, name);
  if (!is_directory_line(line)) return {Entry::Kind::file, std::move(path)};
  // Not entered: too deep, or back into itself.
  if (stack.size() > static_cast<std::size_t>(kMaxFtpDepth) || is_ancestor(stack, path)) {
    return {};
  }
  return {Entry::Kind::directory, std::move(path)};
}

// Whether the walk lists another directory after taking `lines`, the listing of the
// directory on top of `stack`, without doing any of it: it goes through the lines that
// are left as the walk would, from that listing down to the start directory's.
bool lists_another(std::span<const OpenListing> stack, const std::vector<std::string>& lines) {
  for (std::size_t depth = stack.size(); depth > 0; --depth) {
    const std::span<const OpenListing> open = stack.first(depth);
    const bool top = depth == stack.size();
    const std::vector<std::string>& left = top ? lines : open.back().lines;
    for (std::size_t i = top ? 0 : open.back().next; i < left.size(); ++i) {
      if (entry_of(open, left[i]).kind == Entry::Kind::directory) return true;
    }
  }
  return false;
}

}  // namespace

void walk(FtpClient& client, const std::string& dir_path, std::vector<std::string>& files,
          StateBudget& budget, OutputLog& log, double pause_seconds, const StopRequest* stop) {
  // An explicit stack rather than recursion: a deep tree cannot exhaust the thread's
  // stack, and only the listings along the current path stay in memory.
  std::vector<OpenListing> stack;
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(pause_seconds));
  std::optional<std::chrono::steady_clock::time_point> last_end;
  // With a pause between listings, nothing is sent ahead: a passive port opened ahead
  // would wait through it.
  LookAhead look_ahead;
  if (pause_seconds <= 0) {
    look_ahead = [&](const std::vector<std::string>& lines) { return lists_another(stack, lines); };
  }
  // Lists `path`, which stands on the stack while it is listed (look_ahead() looks at
  // it); a listing that fails is noted and otherwise passed over.
  const auto list = [&](std::string path) {
    log.before_network_wait();
    if (last_end) pause_until(*last_end + pause, stop);
    stack.push_back({std::move(path), {}});
    Listing listing = client.list(stack.back().dir_path, look_ahead);
    last_end = std::chrono::steady_clock::now();
    log.listing_done(stack.back().dir_path, listing.lines.size(), listing.error);
    if (listing.error) {
      stack.pop_back();
      return;
    }
    std::size_t cost = 0;
    for (const std::string& line : listing.lines) cost += StateBudget::cost(line);
    budget.take(cost);
    stack.back().lines = std::move(listing.lines);
    stack.back().cost = cost;
  };
  list(dir_path);

  while (!stack.empty() && !budget.spent()) {
    OpenListing& top = stack.back();
    if (top.next == top.lines.size()) {
      budget.give_back(top.cost);
      stack.pop_back();
      continue;
    }
    Entry entry = entry_of(stack, top.lines[top.next++]);
    if (entry.kind == Entry::Kind::file) {
      log.file_found(entry.path);
      budget.take(StateBudget::cost(entry.path));
      files.push_back(std::move(entry.path));
    } else if (entry.kind == Entry::Kind::directory) {
      list(std::move(entry.path));  // `top` may dangle after this; it is not used again
    }
  }
}

namespace {

// Logs in, walks and says QUIT, as scan_ftp() describes.
void session(FtpClient& client, const FtpTarget& target, OutputLog& log, const FtpOptions& options,
             StateBudget& budget) {
  const auto report_failure = [&](const FtpError& e) {
    write_failure(log, std::string(kFailure) + e.what());
  };
  log.before_network_wait();
  try {
    client.connect(target.host, options.port);
    client.login();
  } catch (const FtpError& e) {
    log.ftp_connected(target.host, e.what());
    report_failure(e);
    return;
  }
  log.ftp_connected(target.host, std::nullopt);
  walk(client, target.start_path, ftp_files, budget, log, options.pause_seconds, options.stop);
  if (budget.spent()) write_failure(log, budget.spent_line());
  log.before_network_wait();
  try {
    client.quit();
  } catch (const FtpError& e) {
    // What the walk found stands even when the session ends badly.
    report_failure(e);
  }
}

}  // namespace

void scan_ftp(const std::string& url, OutputLog& log, const FtpOptions& options,
              StateBudget& budget) {
  const FtpTarget target = split_ftp_address(url);
  const std::string_view host = target.host.empty() ? kNoHost : std::string_view(target.host);
  log.append(std::string(kConnecting).append(host).append("\n"));
  FtpClient client(options.timeout_seconds, options.stop, options.pipeline);
  try {
    session(client, target, log, options, budget);
  } catch (const Interrupted& e) {
    // The files found so far stand; the data connection is closed already.
    write_interruption(log, e.signal());
    log.before_network_wait();
    client.leave(kLeaveAfterStopMs);
  }
}

void run_ftp_scan(const std::string& url, OutputLog& log, const FtpOptions& options,
                  std::size_t max_state_bytes) {
  log.append(std::string(kHeader) + mask_password(url) + "\n\n");
  log.scan_started("ftp", url);
  StateBudget budget(max_state_bytes, &log);
  scan_ftp(url, log, options, budget);
  write_result_section(log, kResultHeading, {ftp_files.begin(), ftp_files.end()});
}

}  // namespace quorvel

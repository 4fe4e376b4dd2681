#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/output_log.h"
#include "common/string_set.h"

namespace quorvel {

// The one scan state of the process. Only the running scan touches it, so it has no
// lock; the scan job guarantees that a single scan runs at a time.
extern StringSet visited;                   // crawl steps begun
extern StringSet collected;                 // same-site addresses met
extern std::vector<std::string> ftp_files;  // FTP file paths, walk order

// Empties visited, then collected, then ftp_files.
void clear_scan_state();

// How many bytes a scan's state may hold, the crawl's suspended steps and the walk's
// open listings included, so that a hostile site cannot make it grow without end.
inline constexpr std::size_t kDefaultMaxStateBytes = std::size_t{1} << 30;

// The bytes a stage has stored, counted roughly, and what its log holds (see
// OutputLog::held_bytes). Once the limit is passed, the stage follows nothing new, says
// so with `spent_line()` and writes its result section.
class StateBudget {
 public:
  explicit StateBudget(std::size_t limit, const OutputLog* log = nullptr)
      : limit_(limit), log_(log) {}
  // What storing `text` costs: its characters plus what a container spends on an entry.
  static std::size_t cost(std::string_view text) { return text.size() + kPerEntry; }
  void take(std::size_t bytes) { used_ += bytes; }
  void give_back(std::size_t bytes) { used_ -= std::min(used_, bytes); }
  bool spent() const { return used_ + (log_ ? log_->held_bytes() : 0) > limit_; }
  std::string spent_line() const;
  // Whether a failure line is the one spent_line() gives, whatever the limit.
  static bool is_spent_line(std::string_view line);

 private:
  static constexpr std::size_t kPerEntry = 64;
  std::size_t limit_;
  const OutputLog* log_;
  std::size_t used_ = 0;
};

}  // namespace quorvel

#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel {

// The one scan state of the process. Only the running scan touches it, so it has no
// lock; the scan job guarantees that a single scan runs at a time.
extern std::unordered_set<std::string> visited;    // crawl steps begun
extern std::unordered_set<std::string> collected;  // same-site addresses met
extern std::vector<std::string> ftp_files;         // FTP file paths, walk order

// Empties visited, then collected, then ftp_files.
void clear_scan_state();

}  // namespace quorvel

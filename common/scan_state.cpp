#include "common/scan_state.h"

namespace quorvel {

std::unordered_set<std::string> visited;
std::unordered_set<std::string> collected;
std::vector<std::string> ftp_files;

void clear_scan_state() {
  visited.clear();
  collected.clear();
  ftp_files.clear();
}

}  // namespace quorvel

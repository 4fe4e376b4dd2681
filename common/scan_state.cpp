#include "common/scan_state.h"

namespace quorvel {

std::unordered_set<std::string> visited;
std::unordered_set<std::string> collected;
std::vector<std::string> ftp_files;

std::string StateBudget::spent_line() const {
  const std::string limit = limit_ % (1 << 20) == 0 ? std::to_string(limit_ >> 20) + " MiB"
                                                    : std::to_string(limit_) + " 字节";
  return "   └─ 错误：扫描数据已达上限 " + limit + "，不再跟随新的页面或目录\n";
}

void clear_scan_state() {
  visited.clear();
  collected.clear();
  ftp_files.clear();
}

}  // namespace quorvel

/*
 * Defines the process-wide scan containers, and builds and recognises the line that reports a
 * spent budget.
 */
#include "common/scan_state.h"

#include "common/text.h"

namespace quorvel {

StringSet visited;
StringSet collected;
std::vector<std::string> ftp_files;

namespace {
// spent_line and is_spent_line share both pieces, so the line stays recognisable when its wording
// changes.
constexpr std::string_view kSpentStart = "   └─ 错误：扫描数据已达上限 ";
constexpr std::string_view kSpentEnd = "，不再跟随新的页面或目录";
}  // namespace

std::string StateBudget::spent_line() const {
  return std::string(kSpentStart) + size_text(limit_, "字节") + std::string(kSpentEnd);
}

bool StateBudget::is_spent_line(std::string_view line) {
  return line.starts_with(kSpentStart) && line.ends_with(kSpentEnd);
}

void clear_scan_state() {
  visited.clear();
  collected.clear();
  ftp_files.clear();
}

}  // namespace quorvel

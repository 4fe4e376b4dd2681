#include "common/scan_state.h"

#include "common/text.h"

namespace quorvel {

StringSet visited;
StringSet collected;
std::vector<std::string> ftp_files;

std::string StateBudget::spent_line() const {
  return "   └─ 错误：扫描数据已达上限 " + size_text(limit_, "字节") + "，不再跟随新的页面或目录";
}

void clear_scan_state() {
  visited.clear();
  collected.clear();
  ftp_files.clear();
}

}  // namespace quorvel

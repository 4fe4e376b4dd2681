#include "common/result_section.h"

#include <algorithm>

namespace quorvel {

void write_result_section(OutputLog& log, std::string_view heading,
                          std::vector<std::string_view> results, ShownAs shown) {
  log.append("\n" + std::string(heading) + "\n");
  // Views compare as unsigned bytes, which for UTF-8 is code-point order.
  std::sort(results.begin(), results.end());
  std::string line;
  for (const std::string_view result : results) {
    line = shown ? shown(result) : std::string(result);
    line += '\n';
    log.append(line);
    log.result(result);
  }
  log.append("\n总计 " + std::to_string(results.size()) + " 项\n");
}

}  // namespace quorvel

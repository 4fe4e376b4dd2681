/*
 * Builds the text a scan is expected to log, so that tests can compare whole logs. The small
 * functions each make one line without its line end; report() puts such lines between header and
 * result section and adds the line ends itself.
 */
#include "support/report.h"

namespace quorvel::test {

std::string report(Stage stage, std::string_view address, const std::vector<std::string>& lines,
                   const std::vector<std::string>& results) {
  const bool ftp = stage == Stage::ftp;
  std::string text = ftp ? "开始扫描 FTP: " : "开始扫描: ";
  text.append(address).append("\n\n");
  for (const std::string& line : lines) text.append(line).append("\n");
  text += ftp ? "\n=== FTP 结果 ===\n" : "\n=== HTTP 结果 ===\n";
  for (const std::string& result : results) text.append(result).append("\n");
  // The count is the number of entries, not of text lines: two results end the report with "总计 2
  // 项", none with "总计 0 项".
  return text + "\n总计 " + std::to_string(results.size()) + " 项\n";
}

std::string http_scanning(std::string_view address) {
  return "[HTTP] 扫描: " + std::string(address);
}

std::string http_error(std::string_view text) {
  return "   └─ 错误：" + std::string(text);
}

std::string ftp_connecting(std::string_view host) {
  return "[FTP] 连接: " + std::string(host);
}

std::string ftp_failure(std::string_view text) {
  return "FTP连接失败: " + std::string(text);
}

std::string state_limit(std::string_view limit) {
  // Written as an error line, in the FTP walk too.
  return http_error("扫描数据已达上限 " + std::string(limit) + "，不再跟随新的页面或目录");
}

std::string interrupted(std::string_view signal) {
  return http_error("扫描已中断（收到 " + std::string(signal) + "）");
}

}  // namespace quorvel::test

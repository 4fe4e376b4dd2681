// The FTP walk against a server whose tree never ends: the budget for the scan state
// ends the walk, which still quits and writes its result section.
#include <gtest/gtest.h>

#include <string>

#include "common/scan_state.h"
#include "ftp_scan/walk.h"
#include "support/ftp_server.h"
#include "support/string_log.h"

namespace quorvel {
namespace {

TEST(HostileFtpServer, ATreeWithoutEndStopsAtTheStateBudget) {
  test::ScriptedFtpServer server;
  // Every directory holds a file and two more directories, whatever its path.
  server.default_listing(
      {"-rw-r--r-- 1 ftp ftp 1 Jan 1 f\r\n"
       "drwxr-xr-x 2 ftp ftp 0 Jan 1 a\r\n"
       "drwxr-xr-x 2 ftp ftp 0 Jan 1 b\r\n"});
  clear_scan_state();
  test::StringLog log;
  run_ftp_scan("ftp://127.0.0.1/", log, FtpOptions{5, server.port()}, 64 * 1024);
  const std::string budget_line =
      "   └─ 错误：扫描数据已达上限 65536 字节，不再跟随新的页面或目录\n";
  const std::size_t line = log.text.find(budget_line);
  ASSERT_NE(line, std::string::npos) << log.text.substr(0, 2000);
  EXPECT_TRUE(log.text.substr(line + budget_line.size()).starts_with("\n=== FTP 结果 ===\n"));
  EXPECT_FALSE(ftp_files.empty());
  EXPECT_TRUE(log.text.ends_with("\n总计 " + std::to_string(ftp_files.size()) + " 项\n"));
  EXPECT_EQ(server.commands().back(), "QUIT");
}

}  // namespace
}  // namespace quorvel

// The FTP walk against a server whose tree never ends: the budget for the scan state
// ends the walk, which still quits and writes its result section.
#include <gtest/gtest.h>

#include <string>

#include "common/scan_state.h"
#include "ftp_scan/client.h"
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

// A listing past either limit fails like any broken listing: it is passed over, and the
// walk goes on in step with the server.
TEST(HostileFtpServer, AListingPastItsLimitIsPassedOver) {
  std::string many_entries;
  for (std::size_t i = 0; i <= kMaxListingEntries; ++i) many_entries += "x\r\n";
  const std::string long_line = "-rw-r--r-- 1 ftp ftp 1 Jan 1 " + std::string(16000, 'y') + "\r\n";
  std::string many_bytes;
  while (many_bytes.size() < kMaxListingBytes + 2 * long_line.size()) many_bytes += long_line;
  for (const std::string* big : {&many_entries, &many_bytes}) {
    SCOPED_TRACE(big->size());
    test::ScriptedFtpServer server;
    server.listing("/", {test::dir_line("big") + test::dir_line("ok")});
    server.listing("/big", {*big});
    server.listing("/ok", {test::file_line("kept")});
    clear_scan_state();
    test::StringLog log;
    run_ftp_scan("ftp://127.0.0.1/", log, FtpOptions{5, server.port()});
    EXPECT_TRUE(log.text.ends_with("\n=== FTP 结果 ===\n/ok/kept\n\n总计 1 项\n")) << log.text;
    EXPECT_EQ(server.commands().back(), "QUIT");
  }
}

}  // namespace
}  // namespace quorvel

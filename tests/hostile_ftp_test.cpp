// The FTP walk against a server whose tree never ends: the budget for the scan state
// ends the walk, which still quits and writes its result section.
#include <gtest/gtest.h>

#include <string>

#include "common/scan_state.h"
#include "ftp_scan/client.h"
#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/report.h"
#include "support/scan.h"

namespace quorvel {
namespace {

TEST(HostileFtpServer, ATreeWithoutEndStopsAtTheStateBudget) {
  test::ScriptedFtpServer server;
  // Every directory holds a file and two more directories, whatever its path.
  server.default_listing({test::file_line("f") + test::dir_line("a") + test::dir_line("b")});
  const std::string text = test::scan(server, "ftp://127.0.0.1/", 5, 64 * 1024).text;
  const std::string budget_line = test::state_limit("65536 字节") + "\n";
  const std::size_t line = text.find(budget_line);
  ASSERT_NE(line, std::string::npos) << text.substr(0, 2000);
  EXPECT_TRUE(text.substr(line + budget_line.size()).starts_with("\n=== FTP 结果 ===\n"));
  EXPECT_FALSE(ftp_files.empty());
  EXPECT_TRUE(text.ends_with("\n总计 " + std::to_string(ftp_files.size()) + " 项\n"));
  EXPECT_EQ(server.commands().back(), "QUIT");
}

// A listing past either limit fails like any broken listing: it is passed over, and the
// walk goes on in step with the server.
TEST(HostileFtpServer, AListingPastItsLimitIsPassedOver) {
  std::string many_entries;
  for (std::size_t i = 0; i <= kMaxListingEntries; ++i) many_entries += "x\r\n";
  const std::string long_line = test::file_line(std::string(16000, 'y'));
  std::string many_bytes;
  while (many_bytes.size() < kMaxListingBytes + 2 * long_line.size()) many_bytes += long_line;
  for (const std::string* big : {&many_entries, &many_bytes}) {
    SCOPED_TRACE(big->size());
    test::ScriptedFtpServer server;
    server.listing("/", {test::dir_line("big") + test::dir_line("ok")});
    server.listing("/big", {*big});
    server.listing("/ok", {test::file_line("kept")});
    const std::string text = test::scan(server, "ftp://127.0.0.1/", 5).text;
    EXPECT_TRUE(text.ends_with("\n=== FTP 结果 ===\n/ok/kept\n\n总计 1 项\n")) << text;
    EXPECT_EQ(server.commands().back(), "QUIT");
  }
}

}  // namespace
}  // namespace quorvel

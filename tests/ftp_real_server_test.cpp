// End to end against a real FTP server from Debian (python3-pyftpdlib): a tree made
// here, served anonymously and read-only on loopback, walked by quorvel-scan.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ftp_lines.h"
#include "tests/support/loopback.h"
#include "tests/support/py_ftp_server.h"
#include "tests/support/report.h"
#include "tests/support/run_process.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::cat;
using test::list_commands;
using test::login_commands;
using test::report;
using enum test::Stage;

// One walk of the tree: where the server listens, the address, the report, and the
// exchange around the server's own listing order.
struct RealCase {
  std::string name;
  std::string host;
  std::string address;
  std::string report;
  std::vector<std::string> opening;  // the first commands, exactly
  std::string passive;               // the only passive command used
  int lists;                         // LIST commands in all
  bool ipv6 = false;
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<RealCase> cases() {
  return {
      {.name = "WholeTreeOverIpv4",
       .host = "127.0.0.1",
       .address = "ftp://127.0.0.1",
       .report = report(ftp, "ftp://127.0.0.1", {test::ftp_connecting("127.0.0.1")},
                        {"/pub/docs", "/pub/docs/deep/a/b/c.txt", "/pub/docs/readme.txt",
                         "/pub/report.pdf", "/pub/\xE4\xB8\xAD\xE6\x96\x87.txt", "/top.txt"}),
       .opening = cat({login_commands(), list_commands("/", "PASV")}),
       .passive = "PASV",
       // /, /pub, /pub/docs, deep, a, b, /pub/empty and the failing /pub/Documents.
       .lists = 8},
      {.name = "SubtreeOverIpv6WithEpsv",
       .host = "::1",
       .address = "ftp://[::1]/pub///",
       .report = report(ftp, "ftp://[::1]/pub///", {test::ftp_connecting("::1")},
                        {"/pub/docs", "/pub/docs/deep/a/b/c.txt", "/pub/docs/readme.txt",
                         "/pub/report.pdf", "/pub/\xE4\xB8\xAD\xE6\x96\x87.txt"}),
       .opening = cat({login_commands(), list_commands("/pub///", "EPSV")}),
       .passive = "EPSV",
       // /pub///, /pub/docs, deep, a, b, /pub/empty and the failing /pub/Documents.
       .lists = 7,
       .ipv6 = true},
  };
}

class FtpRealServerTest : public ::testing::TestWithParam<RealCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PyFtpServer::installed())
        << "python3-pyftpdlib is not installed (scripts/install-deps.sh lists it)";
    char pattern[] = "/tmp/quorvel-ftp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    const auto file = [&](const fs::path& path) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << "x\n";
    };
    file("top.txt");
    file("pub/docs/readme.txt");
    file("pub/docs/deep/a/b/c.txt");
    file("pub/annual report.pdf");             // only the last word of a name is used
    file("pub/\xE4\xB8\xAD\xE6\x96\x87.txt");  // a UTF-8 name
    file("pub/My Documents/inside.txt");       // walked as /pub/Documents, which is no path
    fs::create_directories(root_ / "pub/empty");
    fs::create_directory_symlink("docs", root_ / "pub/latest");  // a link counts as a file
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  fs::path dir_, root_;
};

TEST_P(FtpRealServerTest, WalksTheTree) {
  const RealCase& c = GetParam();
  if (c.ipv6 && !test::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  test::PyFtpServer server(dir_, root_, c.host);
  ASSERT_GT(server.port(), 0);
  const test::ProcessResult run = test::run_scan_program(
      {"--timeout", "10", "--ftp-port", std::to_string(server.port()), c.address});
  // 3: "/pub/Documents" cannot be listed, which the log passes over in silence.
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.out, c.report);
  // Listing order is the server's; check the exchange around it.
  const std::vector<std::string> commands = server.commands();
  ASSERT_GE(commands.size(), c.opening.size());
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + c.opening.size()),
            c.opening);
  EXPECT_EQ(commands.back(), "QUIT");
  int lists = 0;
  for (const std::string& command : commands) {
    lists += command.starts_with("LIST ");
    if (command == "PASV" || command == "EPSV") {
      EXPECT_EQ(command, c.passive);
    }
  }
  EXPECT_EQ(lists, c.lists);
}

INSTANTIATE_TEST_SUITE_P(Pyftpdlib, FtpRealServerTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<RealCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quorvel

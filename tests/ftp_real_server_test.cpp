// End to end against a real FTP server from Debian (python3-pyftpdlib): a tree made
// here, served anonymously and read-only on loopback, walked by quorvel-scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Serves `root` anonymously, prints its port, and records every command line received.
constexpr const char* kServerScript = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, host, record = sys.argv[1], sys.argv[2], sys.argv[3]
logging.basicConfig(level=logging.CRITICAL)
log = open(record, "w", encoding="utf-8")

class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        log.write(line + "\n")
        log.flush()
        return super().pre_process_command(line, cmd, arg)

authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
Handler.authorizer = authorizer
server = FTPServer((host, 0), Handler)
print(server.address[1], flush=True)
server.serve_forever()
)";

class PyFtpServer {
 public:
  PyFtpServer(const fs::path& dir, const fs::path& root, const char* host)
      : record_(dir / ("commands-" + std::string(host) + ".txt")) {
    const fs::path script = dir / "server.py";
    std::ofstream(script) << kServerScript;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string script_arg = script.string(), root_arg = root.string(),
                      record_arg = record_.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script_arg.c_str()),
                    const_cast<char*>(root_arg.c_str()),   const_cast<char*>(host),
                    const_cast<char*>(record_arg.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The first line of its output is the port; give it ten seconds to start.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 200) >= 0) {
      char buffer[64];
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~PyFtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct ScanRun {
  std::string out;
  int exit_code = -1;
};

ScanRun run_scan(int port, const std::string& url) {
  const std::string command = std::string("'") + QUORVEL_SCAN_BINARY +
                              "' --timeout 10 --ftp-port " + std::to_string(port) + " '" + url +
                              "'";
  ScanRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

class FtpRealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null"), 0)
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
    fs::remove_all(dir_, ignored);
  }

  static std::string report(const std::string& url, const std::string& host,
                            const std::vector<std::string>& sorted) {
    std::string text =
        "开始扫描 FTP: " + url + "\n\n[FTP] 连接: " + host + "\n\n=== FTP 结果 ===\n";
    for (const std::string& path : sorted) text += path + "\n";
    return text + "\n总计 " + std::to_string(sorted.size()) + " 项\n";
  }

  fs::path dir_, root_;
};

TEST_F(FtpRealServerTest, WalksTheWholeTreeOverIpv4) {
  PyFtpServer server(dir_, root_, "127.0.0.1");
  ASSERT_GT(server.port(), 0);
  const ScanRun run = run_scan(server.port(), "ftp://127.0.0.1");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, report("ftp://127.0.0.1", "127.0.0.1",
                            {"/pub/docs", "/pub/docs/deep/a/b/c.txt", "/pub/docs/readme.txt",
                             "/pub/report.pdf", "/pub/\xE4\xB8\xAD\xE6\x96\x87.txt", "/top.txt"}));
  // Listing order is the server's; check the exchange around it.
  const std::vector<std::string> commands = server.commands();
  ASSERT_GE(commands.size(), 6u);
  EXPECT_EQ(commands[0], "USER anonymous");
  EXPECT_EQ(commands[1], "PASS anonymous@");
  EXPECT_EQ(commands[2], "TYPE A");
  EXPECT_EQ(commands[3], "PASV");
  EXPECT_EQ(commands[4], "LIST /");
  EXPECT_EQ(commands.back(), "QUIT");
  int lists = 0;
  for (const std::string& c : commands) lists += c.starts_with("LIST ");
  // /, /pub, /pub/docs, deep, a, b, /pub/empty and the failing /pub/Documents.
  EXPECT_EQ(lists, 8);
}

TEST_F(FtpRealServerTest, WalksOverIpv6WithEpsv) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  PyFtpServer server(dir_, root_, "::1");
  ASSERT_GT(server.port(), 0);
  const ScanRun run = run_scan(server.port(), "ftp://[::1]/pub///");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, report("ftp://[::1]/pub///", "::1",
                            {"/pub/docs", "/pub/docs/deep/a/b/c.txt", "/pub/docs/readme.txt",
                             "/pub/report.pdf", "/pub/\xE4\xB8\xAD\xE6\x96\x87.txt"}));
  const std::vector<std::string> commands = server.commands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(commands.begin() + 2, commands.begin() + 5),
            (std::vector<std::string>{"TYPE A", "EPSV", "LIST /pub///"}));
  for (const std::string& c : commands) EXPECT_NE(c, "PASV");
}

}  // namespace
}  // namespace quorvel

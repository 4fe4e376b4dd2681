// quorvel-scan as a user runs it: arguments, exit status and the exact bytes on stdout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/report.h"
#include "support/run_process.h"

namespace quorvel {
namespace {

test::ProcessResult scan(const std::vector<std::string>& args,
                         const std::string& stdout_path = "") {
  return test::run_scan_program(args, std::chrono::seconds(60), stdout_path);
}

TEST(Cli, UsageErrorsExitWithTwoBeforeAnyTraffic) {
  test::LocalHttpServer server(
      [](const test::HttpRequest&, test::HttpConnection& c) { test::reply(c, 200, "OK", {}, ""); });
  const std::string site = server.base_url() + "/";
  const std::string directory = ::testing::TempDir();
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {site, site},
      {"-x"},
      {"-", site},
      {"-x", site},
      {"--bogus", site},
      {"--timeout"},
      {"--timeout", "x", site},
      {"--timeout=", site},
      {"--timeout", "1e400", site},
      {"--timeout", "nan", site},
      {"--timeout", " 5", site},
      {"--ftp-port", "0", site},
      {"--ftp-port", "2221.9", site},
      {"--ftp-port=+21", site},
      {"--ftp-port", "65536", site},
      {"--max-time", "0", site},
      {"--wait", "-1", site},
      {"--wait", "86401", site},
      {"--max-state", "0.5", site},
      {"--max-state", "1048577", site},
      {"--cacert", "/nonexistent", site},
      {"--cacert", directory, site},
      {"--resolve", "garbage", site},
      {"--resolve", "site.test:443", site},
      {"--resolve", ":443:127.0.0.1", site},
      {"--resolve", "site.test:0:127.0.0.1", site},
      {"--resolve", "site.test:443:localhost", site},
      {"--resolve", "site.test:443:127.0.0.1,", site},
      {"--json=yes", site},
      {"--version=1"},
  };
  for (const auto& args : usage_errors) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = scan(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quorvel-scan"), std::string::npos) << r.err;
  }
  for (const char* blank : {"", " \t ", "\u3000\u3000"}) {
    const auto r = scan({"--", blank});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "请输入 URL！\n");
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(Cli, HelpAndVersionExitWithZero) {
  const auto help = scan({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--resolve"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  const auto version = scan({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quorvel-scan " QUORVEL_VERSION "\n");
}

TEST(Cli, WritesTheLogToStdoutAndDispatchesByPrefix) {
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    test::reply(c, r.target == "/" ? 200 : 404, "X", {}, "<a href=\"/a.css\">");
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string start = "http://" + host + "/";
  // Values as --option=VALUE too, and an address after "--".
  const auto r = scan({"--timeout=5", "--max-state=16", "--", "  " + start + "\u3000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, test::report(test::Stage::http, start, {test::http_scanning(start)},
                                {"http://" + host + "/a.css"}));

  // Without "http" in front the address goes out as https, scheme and all; one that
  // begins with "-" comes after "--". None of them answers: exit status 3.
  for (const std::string& address :
       std::vector<std::string>{host + "/", "HTTP://" + host + "/", "ftp:/" + host, "-x"}) {
    // The odd host names are pinned to loopback so that nothing is looked up.
    const auto other = scan({"--timeout", "0.5", "--resolve", "HTTP:443:127.0.0.1", "--resolve",
                             "ftp:443:127.0.0.1", "--resolve=-x:443:127.0.0.1", "--", address});
    EXPECT_EQ(other.exit_code, 3);
    EXPECT_TRUE(other.out.starts_with("开始扫描: https://" + address + "\n\n")) << other.out;
  }
}

// Into a file the report is written out at intervals rather than before every request:
// every line still arrives, in order, also when many requests come within one interval.
TEST(Cli, AReportIntoAFileHoldsWhatAPipeShows) {
  constexpr int kPages = 40;
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    const int page = r.target == "/" ? 0 : std::atoi(r.target.c_str() + 2);
    const std::string next = "/p" + std::to_string(page + 1) + ".html";
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                page < kPages ? "<a href=\"" + next + "\">" : "");
  });
  const std::string start = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const auto piped = scan({start});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  ASSERT_NE(piped.out.find("/p40.html\n\n"), std::string::npos) << piped.out;

  const std::string path = ::testing::TempDir() + "quorvel-report-" + std::to_string(::getpid());
  { std::ofstream create(path); }
  const auto filed = scan({start}, path);
  EXPECT_EQ(filed.exit_code, 0) << filed.err;
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, piped.out);
  std::remove(path.c_str());
}

TEST(Cli, WaitPausesBetweenRequestsAndBetweenListings) {
  // A chain of three pages: each request starts at least the pause after the one before
  // ended, on a connection opened then (a spare would sit idle through the pause).
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    const std::string next = r.target == "/" ? "/a.html" : r.target == "/a.html" ? "/b.html" : "";
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "<a href='" + next + "'>");
  });
  const auto web = scan({"--wait", "0.3", server.base_url() + "/"});
  EXPECT_EQ(web.exit_code, 0) << web.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].received - requests[i - 1].received, std::chrono::milliseconds(300));
  }
  EXPECT_EQ(server.connections(), 3);

  // Three listings, two pauses.
  test::ScriptedFtpServer ftp(test::FtpScript{
      .listings = {{"/", {test::dir_line("a") + test::dir_line("b")}}, {"/a", {}}, {"/b", {}}}});
  const auto started = std::chrono::steady_clock::now();
  const auto walk =
      scan({"--wait=0.3", "--ftp-port", std::to_string(ftp.port()), "ftp://127.0.0.1/"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  EXPECT_EQ(walk.exit_code, 0) << walk.err;
  const std::vector<std::string> commands = ftp.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "TYPE A"), 3);
}

// What a pseudo-terminal's other end received, read once the program has ended.
std::string read_terminal(int master) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

TEST(Cli, AStatusLineOnATerminalLeavesStandardOutputAsItIs) {
  // Five pages of 200 ms each: the line is drawn several times while they come.
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    c.pause(std::chrono::milliseconds(200));
    const int page = r.target == "/" ? 0 : r.target[2] - '0';
    const std::string next = page < 4 ? "<a href=/p" + std::to_string(page + 1) + ">" : "";
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, next);
  });
  const std::string start = server.base_url() + "/";
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const test::ProcessResult shown = test::ChildProcess({QUORVEL_SCAN_BINARY, start}, "", terminal)
                                        .finish(std::chrono::seconds(60));
  const std::string drawn = read_terminal(master);
  ::close(master);
  EXPECT_EQ(shown.exit_code, 0);
  std::set<std::string> lines;
  for (std::size_t at = drawn.find('\r'); at != std::string::npos; at = drawn.find('\r', at + 1)) {
    const std::string line = drawn.substr(at + 1, drawn.find("\033[K", at) - at - 1);
    if (line.find(" pages requested, ") != std::string::npos) lines.insert(line);
  }
  EXPECT_GE(lines.size(), 3u) << drawn;
  EXPECT_TRUE(drawn.ends_with("\r\033[K")) << drawn;  // erased at the end

  // Without a terminal nothing goes to standard error, and standard output is the same.
  const auto plain = scan({start});
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, shown.out);
  EXPECT_NE(plain.out.find("\n总计 4 项\n"), std::string::npos) << plain.out;

  // --no-progress: nothing on the terminal either.
  const int quiet = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_EQ(::grantpt(quiet) | ::unlockpt(quiet), 0);
  test::ChildProcess({QUORVEL_SCAN_BINARY, "--no-progress", start}, "", ::ptsname(quiet))
      .finish(std::chrono::seconds(60));
  EXPECT_EQ(read_terminal(quiet), "");
  ::close(quiet);
}

TEST(Cli, ALoneBracketInTheStartAddressGivesAnErrorLineAndAnEmptyResult) {
  const auto r = scan({"https://[site.example/"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.out.starts_with("开始扫描: https://[site.example/\n\n" +
                                test::http_scanning("https://[site.example/") + "\n" +
                                test::http_error("")))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n=== HTTP 结果 ===\n\n总计 0 项\n")) << r.out;
}

TEST(Cli, AReaderThatGoesAwayEndsTheScanAtOnceEvenWhileTheServerIsSlow) {
  // The start page takes up to 20 s; the reader leaves after the header line.
  test::LocalHttpServer server(
      [](const test::HttpRequest&, test::HttpConnection& c) { c.pause(std::chrono::seconds(20)); });
  test::ChildProcess scan_program({QUORVEL_SCAN_BINARY, "--timeout", "30",
                                   "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  EXPECT_TRUE(scan_program.read_line(std::chrono::seconds(10)).starts_with("开始扫描: "));
  scan_program.close_stdout();
  // Ended by the closed pipe, as any writer to it would be; not killed after 10 s.
  const test::ProcessResult r = scan_program.finish(std::chrono::seconds(10));
  EXPECT_EQ(r.signal, SIGPIPE);
}

TEST(Cli, AFailureThatEndsTheScanEarlyExitsWithOne) {
  // Standard output that cannot be written to fails the very first append.
  const auto r = scan({"https://[site.example/"}, "/dev/full");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos);
}

}  // namespace
}  // namespace quorvel

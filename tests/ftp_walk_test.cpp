#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/scan_state.h"
#include "ftp_scan/client.h"
#include "ftp_scan/walk.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_server.h"
#include "tests/support/string_log.h"

namespace quorvel {
namespace {

using test::FtpListing;
using test::ScriptedFtpServer;
using Commands = std::vector<std::string>;

std::string dir_line(const std::string& name) {
  return "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 " + name + "\r\n";
}
std::string file_line(const std::string& name) {
  return "-rw-r--r--    1 ftp      ftp           120 Jan 01 12:00 " + name + "\r\n";
}
FtpListing listing_of(std::string data) {
  FtpListing l;
  l.data = std::move(data);
  return l;
}

Commands cat(std::initializer_list<Commands> parts) {
  Commands all;
  for (const Commands& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
const Commands kLogin = {"USER anonymous", "PASS anonymous@"};
Commands list_commands(const std::string& path, const char* passive = "PASV") {
  return {"TYPE A", passive, "LIST " + path};
}

// The whole report: header, connect line, the failure line if any, result section.
std::string report(const std::string& shown_url, const std::string& host,
                   const std::string& failure, const std::vector<std::string>& sorted) {
  std::string text = "开始扫描 FTP: " + shown_url + "\n\n[FTP] 连接: " + host + "\n";
  if (!failure.empty()) text += "FTP连接失败: " + failure + "\n";
  text += "\n=== FTP 结果 ===\n";
  for (const std::string& path : sorted) text += path + "\n";
  return text + "\n总计 " + std::to_string(sorted.size()) + " 项\n";
}

class FtpWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_scan_state(); }

  std::string scan(const std::string& url, double timeout = 2) {
    test::StringLog log;
    run_ftp_scan(url, log, FtpOptions{timeout, server.port()});
    events = log.events;
    return log.text;
  }

  ScriptedFtpServer server;
  std::vector<std::string> events;
};

TEST_F(FtpWalkTest, WalksDepthFirstInListingOrderAndSortsTheResult) {
  server.listing("/pub",
                 listing_of("total 7\r\n" + dir_line("docs") + file_line("a.txt") + file_line("Z") +
                            dir_line("a") + file_line("a-1") + file_line("a.txt")));
  server.listing("/pub/docs", listing_of(file_line("b.txt") + dir_line("empty")));
  server.listing("/pub/docs/empty", listing_of(""));
  server.listing("/pub/a", listing_of(file_line("b")));

  const std::string url = "ftp://127.0.0.1/pub";
  EXPECT_EQ(scan(url), report(url, "127.0.0.1", "",
                              {"/pub/7", "/pub/Z", "/pub/a-1", "/pub/a.txt", "/pub/a.txt",
                               "/pub/a/b", "/pub/docs/b.txt"}));
  EXPECT_EQ(server.commands(), cat({kLogin,
                                    list_commands("/pub"),
                                    list_commands("/pub/docs"),
                                    list_commands("/pub/docs/empty"),
                                    list_commands("/pub/a"),
                                    {"QUIT"}}));
  // ftp_files keeps the walk's order: a subdirectory's entries where its line stands.
  EXPECT_EQ(ftp_files, (std::vector<std::string>{"/pub/7", "/pub/docs/b.txt", "/pub/a.txt",
                                                 "/pub/Z", "/pub/a/b", "/pub/a-1", "/pub/a.txt"}));
  // One append per line of the result, none between the connect line and the result.
  EXPECT_EQ(events,
            (std::vector<std::string>{"开始扫描 FTP: ftp://127.0.0.1/pub\n\n",
                                      "[FTP] 连接: 127.0.0.1\n", "\n=== FTP 结果 ===\n", "/pub/7\n",
                                      "/pub/Z\n", "/pub/a-1\n", "/pub/a.txt\n", "/pub/a.txt\n",
                                      "/pub/a/b\n", "/pub/docs/b.txt\n", "\n总计 7 项\n"}));
}

TEST_F(FtpWalkTest, StartPathIsSentAsSplitAndTheAddressDoesNotChangeTheLogin) {
  struct Case {
    std::string url, shown, list_path, file;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1", "ftp://127.0.0.1", "/", "/x"},
      {"ftp://127.0.0.1/", "ftp://127.0.0.1/", "/", "/x"},
      {"ftp://127.0.0.1/pub///", "ftp://127.0.0.1/pub///", "/pub///", "/pub/x"},
      // A port in the address is ignored (the connection goes to the server's port all
      // the same), user information too; the password is masked in the header.
      {"ftp://ann:secret@127.0.0.1:1/a%20b;type=d?q=1#top",
       "ftp://ann:***@127.0.0.1:1/a%20b;type=d?q=1#top", "/a%20b", "/a%20b/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedFtpServer fresh;
    fresh.listing(c.list_path, listing_of(file_line("x")));
    clear_scan_state();
    test::StringLog log;
    run_ftp_scan(c.url, log, FtpOptions{2, fresh.port()});
    EXPECT_EQ(log.text, report(c.shown, "127.0.0.1", "", {c.file}));
    EXPECT_EQ(fresh.commands(), cat({kLogin, list_commands(c.list_path), {"QUIT"}}));
  }
}

TEST_F(FtpWalkTest, LoginRepliesAndRefusals) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> replies;  // command, raw reply
    std::string welcome;
    Commands commands;  // up to the walk
    std::string failure;
  };
  const std::string kSilent = ScriptedFtpServer::kSilent;
  const std::string kHangUp = ScriptedFtpServer::kHangUp;
  const Case cases[] = {
      {"no password asked", {{"USER", "230 Welcome.\r\n"}}, "", {"USER anonymous"}, ""},
      {"account asked",
       {{"PASS", "332 Need account.\r\n"}, {"ACCT", "230 Welcome.\r\n"}},
       "",
       {"USER anonymous", "PASS anonymous@", "ACCT "},
       ""},
      {"multi-line welcome", {}, "220-Welcome\r\n220-to the\r\n220 server.\r\n", kLogin, ""},
      {"announced welcome", {}, "120 Ready in 1 minute.\r\n220 Ready.\r\n", kLogin, ""},
      {"refused user",
       {{"USER", "530 Anonymous access denied.\r\n"}},
       "",
       {"USER anonymous"},
       "530 Anonymous access denied."},
      {"refused password, several lines",
       {{"PASS", "530-Login incorrect.\r\n530-Go away\r\n530 now.\r\n"}},
       "",
       kLogin,
       "530-Login incorrect.\n530-Go away\n530 now."},
      {"account still wanted",
       {{"PASS", "332 Need account.\r\n"}, {"ACCT", "332 Still.\r\n"}},
       "",
       {"USER anonymous", "PASS anonymous@", "ACCT "},
       "332 Still."},
      {"refused welcome", {}, "421 Too many users.\r\n", {}, "421 Too many users."},
      {"no FTP server",
       {},
       "SSH-2.0-OpenSSH_9.2\r\n",
       {},
       "服务器的应答不是 FTP 应答: SSH-2.0-OpenSSH_9.2"},
      {"welcome not UTF-8", {}, "220 caf\xE9\r\n", {}, "服务器应答不是有效的 UTF-8"},
      {"silent welcome", {}, kSilent, {}, "等待服务器应答超时"},
      {"closed at once", {}, kHangUp, {}, "服务器关闭了连接"},
      {"closed at login", {{"PASS", kHangUp}}, "", kLogin, "服务器关闭了连接"},
      {"silent at login", {{"USER", kSilent}}, "", {"USER anonymous"}, "等待服务器应答超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFtpServer fresh;
    if (!c.welcome.empty()) fresh.welcome(c.welcome);
    for (const auto& [command, raw] : c.replies) fresh.reply(command, raw);
    fresh.listing("/", listing_of(file_line("f")));
    clear_scan_state();
    test::StringLog log;
    run_ftp_scan("ftp://127.0.0.1/", log, FtpOptions{0.3, fresh.port()});
    if (c.failure.empty()) {
      EXPECT_EQ(log.text, report("ftp://127.0.0.1/", "127.0.0.1", "", {"/f"}));
      EXPECT_EQ(fresh.commands(), cat({c.commands, list_commands("/"), {"QUIT"}}));
    } else {
      // No walk and no QUIT after a failed login.
      EXPECT_EQ(log.text, report("ftp://127.0.0.1/", "127.0.0.1", c.failure, {}));
      EXPECT_EQ(fresh.commands(), c.commands);
    }
  }
}

TEST_F(FtpWalkTest, ConnectionFailuresAreWordedForTheLog) {
  // A port that nothing listens on: bound, never listened.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int closed_port = ntohs(address.sin_port);

  test::StringLog log;
  run_ftp_scan("ftp://127.0.0.1/", log, FtpOptions{1, closed_port});
  ::close(fd);
  EXPECT_EQ(log.text, report("ftp://127.0.0.1/", "127.0.0.1",
                             "无法连接 127.0.0.1 端口 " + std::to_string(closed_port) +
                                 ": Connection refused",
                             {}));

  // A name that cannot be prepared for resolution fails before any lookup.
  test::StringLog idn;
  run_ftp_scan("ftp://\xEE\x80\x80.example/", idn, FtpOptions{1, server.port()});
  EXPECT_EQ(idn.text, report("ftp://\xEE\x80\x80.example/", "\xEE\x80\x80.example",
                             "无法解析主机名 \xEE\x80\x80.example: 不是有效的国际化域名", {}));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(FtpWalkTest, AddressWithoutUsableHostSendsNothing) {
  for (const char* url :
       {"ftp:///pub", "ftp://ann@/pub", "ftp://:21/", "ftp://[::1/pub", "ftp://127.0.0.1]/pub"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(scan(url), report(url, "(无主机名)", "地址中没有可用的主机名，未建立连接", {}));
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(FtpWalkTest, FailedListingContributesNothingAndTheWalkGoesOn) {
  struct Case {
    const char* what;
    std::function<void(ScriptedFtpServer&)> script;
    Commands bad_commands;  // what the failing directory's listing sends
  };
  const Commands kBadList = list_commands("/bad");
  const auto bad = [](FtpListing l) { return [l](ScriptedFtpServer& s) { s.listing("/bad", l); }; };
  FtpListing broken = listing_of(file_line("a") + "-rw-r--r-- 1 ftp ftp 1 Jan 01 12:00 b");
  broken.end = FtpListing::End::reset;
  broken.last = "426 Connection closed; transfer aborted.\r\n";
  FtpListing stalled = listing_of(file_line("a"));
  stalled.end = FtpListing::End::stall;
  stalled.last = "426 Transfer aborted.\r\n";
  FtpListing failed_final = listing_of(file_line("a"));
  failed_final.last = "451 Local error in processing.\r\n";
  FtpListing no_preliminary = listing_of(file_line("a"));
  no_preliminary.first = "226 Nothing to send.\r\n";
  no_preliminary.last = "";
  FtpListing bad_preliminary = listing_of(file_line("a"));
  bad_preliminary.first = "150 caf\xE9\r\n";
  FtpListing silent_final = listing_of(file_line("a"));
  silent_final.last = "";

  const Case cases[] = {
      {"refused", [](ScriptedFtpServer&) {}, kBadList},
      {"broken midway", bad(broken), kBadList},
      {"not UTF-8", bad(listing_of(file_line("a") + file_line("caf\xE9.txt"))), kBadList},
      {"line too long", bad(listing_of(file_line(std::string(kMaxFtpLineBytes, 'x')))), kBadList},
      {"data falls silent", bad(stalled), kBadList},
      {"final reply refuses", bad(failed_final), kBadList},
      {"no preliminary reply", bad(no_preliminary), kBadList},
      {"preliminary reply not UTF-8", bad(bad_preliminary), kBadList},
      {"TYPE refused",
       [](ScriptedFtpServer& s) {
         s.reply_once("TYPE", ScriptedFtpServer::kDefault);
         s.reply_once("TYPE", "504 Not that type.\r\n");
       },
       {"TYPE A"}},
      {"PASV refused",
       [](ScriptedFtpServer& s) {
         s.reply_once("PASV", ScriptedFtpServer::kDefault);
         s.reply_once("PASV", "425 Cannot open passive.\r\n");
       },
       {"TYPE A", "PASV"}},
      {"PASV names no port",
       [](ScriptedFtpServer& s) {
         s.reply_once("PASV", ScriptedFtpServer::kDefault);
         s.reply_once("PASV", "227 Entering Passive Mode.\r\n");
       },
       {"TYPE A", "PASV"}},
      {"PASV not 227",
       [](ScriptedFtpServer& s) {
         s.reply_once("PASV", ScriptedFtpServer::kDefault);
         s.reply_once("PASV", "200 (127,0,0,1,4,1).\r\n");
       },
       {"TYPE A", "PASV"}},
      {"data port closed",
       [](ScriptedFtpServer& s) {
         s.reply_once("PASV", ScriptedFtpServer::kDefault);
         s.reply_once("PASV", "227 Passive (127,0,0,1,0,1).\r\n");
       },
       {"TYPE A", "PASV"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFtpServer fresh;
    fresh.listing("/", listing_of(dir_line("bad") + dir_line("good") + file_line("top.txt")));
    fresh.listing("/good", listing_of(file_line("g.txt")));
    c.script(fresh);
    clear_scan_state();
    test::StringLog log;
    run_ftp_scan("ftp://127.0.0.1/", log, FtpOptions{0.5, fresh.port()});
    // Nothing is written for the failure, and the control connection stays in step:
    // the next listing and QUIT succeed.
    EXPECT_EQ(log.text, report("ftp://127.0.0.1/", "127.0.0.1", "", {"/good/g.txt", "/top.txt"}));
    EXPECT_EQ(fresh.commands(),
              cat({kLogin, list_commands("/"), c.bad_commands, list_commands("/good"), {"QUIT"}}));
  }
}

TEST_F(FtpWalkTest, RepliesThatNothingAskedForAreDropped) {
  // Every TYPE is answered twice; the second answer must not be taken for the next
  // command's reply.
  server.reply("TYPE", "200 Switching to ASCII mode.\r\n200 Switching to ASCII mode.\r\n");
  server.listing("/", listing_of(dir_line("d") + file_line("a")));
  server.listing("/d", listing_of(file_line("b")));
  EXPECT_EQ(scan("ftp://127.0.0.1/"), report("ftp://127.0.0.1/", "127.0.0.1", "", {"/a", "/d/b"}));
  EXPECT_EQ(server.commands(), cat({kLogin, list_commands("/"), list_commands("/d"), {"QUIT"}}));
}

TEST_F(FtpWalkTest, RefusedStartDirectoryGivesAnEmptyResult) {
  server.reply("LIST /private", "550 Permission denied.\r\n");
  EXPECT_EQ(scan("ftp://127.0.0.1/private"),
            report("ftp://127.0.0.1/private", "127.0.0.1", "", {}));
  EXPECT_EQ(server.commands(), cat({kLogin, list_commands("/private"), {"QUIT"}}));
}

TEST_F(FtpWalkTest, DataGoesToTheControlPeerWhateverPasvNames) {
  server.pasv_host("192,0,2,1");  // TEST-NET-1: nothing answers there
  server.listing("/", listing_of(file_line("f")));
  EXPECT_EQ(scan("ftp://127.0.0.1/", 0.5), report("ftp://127.0.0.1/", "127.0.0.1", "", {"/f"}));
}

TEST_F(FtpWalkTest, LinesEndAtCrLfLoneCrOrLoneLf) {
  server.listing("/", listing_of("-rw 1 a\r\n-rw 1 b\r-rw 1 c\n\n-rw 1 d\r\r\n \t \r\n"
                                 "-rw 1 e\n\r-rw 1 f"));
  EXPECT_EQ(scan("ftp://127.0.0.1/"),
            report("ftp://127.0.0.1/", "127.0.0.1", "", {"/a", "/b", "/c", "/d", "/e", "/f"}));
}

TEST_F(FtpWalkTest, AFailedQuitOrALostConnectionKeepsTheResult) {
  struct Case {
    const char* what;
    std::string quit;  // raw reply to QUIT
    std::string failure;
    bool lost_at_b = false;  // the server hangs up at "LIST /b"
  };
  const Case cases[] = {
      {"QUIT refused", "500 QUIT not understood.\r\n", "500 QUIT not understood."},
      {"QUIT refused, several lines", "421-Service\r\n421 closing.\r\n",
       "421-Service\n421 closing."},
      {"no reply to QUIT", ScriptedFtpServer::kSilent, "等待服务器应答超时"},
      {"closed at QUIT", ScriptedFtpServer::kHangUp, "服务器关闭了连接"},
      {"closed during the walk", "", "服务器关闭了连接", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFtpServer fresh;
    fresh.listing("/", listing_of(file_line("a") + dir_line("b") + dir_line("c")));
    fresh.listing("/b", listing_of(file_line("x")));
    fresh.listing("/c", listing_of(file_line("y")));
    if (c.lost_at_b) fresh.reply("LIST /b", ScriptedFtpServer::kHangUp);
    if (!c.quit.empty()) fresh.reply("QUIT", c.quit);
    clear_scan_state();
    test::StringLog log;
    run_ftp_scan("ftp://127.0.0.1/", log, FtpOptions{0.3, fresh.port()});
    if (c.lost_at_b) {
      // Nothing more is sent once the connection is gone.
      EXPECT_EQ(log.text, report("ftp://127.0.0.1/", "127.0.0.1", c.failure, {"/a"}));
      EXPECT_EQ(fresh.commands(), cat({kLogin, list_commands("/"), list_commands("/b")}));
    } else {
      EXPECT_EQ(log.text,
                report("ftp://127.0.0.1/", "127.0.0.1", c.failure, {"/a", "/b/x", "/c/y"}));
      EXPECT_EQ(
          fresh.commands(),
          cat({kLogin, list_commands("/"), list_commands("/b"), list_commands("/c"), {"QUIT"}}));
    }
  }
}

TEST_F(FtpWalkTest, DotEntriesAndPathsBackIntoTheWalkAreNotWalked) {
  server.listing("/pub", listing_of(dir_line(".") + dir_line("..") + dir_line("/") +
                                    file_line("..") + dir_line("sub")));
  server.listing("/pub/sub", listing_of(dir_line(".") + dir_line("..") + file_line("f")));
  EXPECT_EQ(scan("ftp://127.0.0.1/pub"),
            report("ftp://127.0.0.1/pub", "127.0.0.1", "", {"/pub/sub/f"}));
  // "/" would make "/pub//", the directory being listed.
  EXPECT_EQ(server.commands(),
            cat({kLogin, list_commands("/pub"), list_commands("/pub/sub"), {"QUIT"}}));
}

TEST_F(FtpWalkTest, ASelfSimilarTreeStopsAtTheDepthLimit) {
  server.default_listing(listing_of(dir_line("loop") + file_line("f")));
  const std::string text = scan("ftp://127.0.0.1/");
  std::string deepest = "";
  for (int i = 0; i < kMaxFtpDepth; ++i) deepest += "/loop";
  int lists = 0;
  std::string last_list;
  for (const std::string& command : server.commands()) {
    if (command.starts_with("LIST ")) {
      ++lists;
      last_list = command;
    }
  }
  EXPECT_EQ(lists, kMaxFtpDepth + 1);
  EXPECT_EQ(last_list, "LIST " + deepest);
  EXPECT_EQ(ftp_files.size(), static_cast<size_t>(kMaxFtpDepth + 1));
  EXPECT_EQ(ftp_files.front(), deepest + "/f");
  EXPECT_TRUE(text.ends_with("\n总计 " + std::to_string(kMaxFtpDepth + 1) + " 项\n"));
}

TEST(FtpWalkIpv6Test, UsesEpsvToTheControlPeer) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  {
    clear_scan_state();
    ScriptedFtpServer server(/*ipv6=*/true);
    server.listing("/", listing_of(dir_line("d")));
    server.listing("/d", listing_of(file_line("f")));
    test::StringLog log;
    run_ftp_scan("ftp://[::1]/", log, FtpOptions{1, server.port()});
    EXPECT_EQ(log.text, report("ftp://[::1]/", "::1", "", {"/d/f"}));
    EXPECT_EQ(server.commands(),
              cat({kLogin, list_commands("/", "EPSV"), list_commands("/d", "EPSV"), {"QUIT"}}));
  }
  {
    clear_scan_state();
    ScriptedFtpServer server(/*ipv6=*/true);
    server.listing("/", listing_of(file_line("f")));
    server.reply("EPSV", "229 Entering Extended Passive Mode.\r\n");
    test::StringLog log;
    run_ftp_scan("ftp://[::1]/", log, FtpOptions{1, server.port()});
    EXPECT_EQ(log.text, report("ftp://[::1]/", "::1", "", {}));
    EXPECT_EQ(server.commands(), cat({kLogin, {"TYPE A", "EPSV"}, {"QUIT"}}));
  }
}

TEST(FtpReplyTest, PassivePorts) {
  const auto pasv = [](const char* text) { return pasv_port(FtpReply{text}); };
  EXPECT_EQ(pasv("227 Entering Passive Mode (192,168,1,2,4,1)."), 1025);
  EXPECT_EQ(pasv("227 =10,0,0,1,255,255"), 65535);
  EXPECT_EQ(pasv("227 Entering Passive Mode (1,2,3,4,5)."), std::nullopt);
  EXPECT_EQ(pasv("227 Entering Passive Mode (1,2,3,4,256,1)."), std::nullopt);
  EXPECT_EQ(pasv("227 Entering Passive Mode (1,2,3,4,0,0)."), std::nullopt);
  EXPECT_EQ(pasv("200 Entering Passive Mode (1,2,3,4,5,6)."), std::nullopt);

  const auto epsv = [](const char* text) { return epsv_port(FtpReply{text}); };
  EXPECT_EQ(epsv("229 Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(epsv("229 Extended (!!!21!)"), 21);
  EXPECT_EQ(epsv("229 Entering Extended Passive Mode (||6446|)"), std::nullopt);
  EXPECT_EQ(epsv("229 Entering Extended Passive Mode (|||70000|)"), std::nullopt);
  EXPECT_EQ(epsv("229 Entering Extended Passive Mode (|||x|)"), std::nullopt);
  EXPECT_EQ(epsv("229 Entering Extended Passive Mode"), std::nullopt);
}

// The headless front end: stdout is the log, and a failed QUIT still ends with exit 0.
TEST(FtpScanCommandTest, PrintsTheReportAndExitsZero) {
  ScriptedFtpServer server;
  server.listing("/", listing_of(file_line("readme")));
  server.reply("QUIT", "500 No.\r\n");
  const std::string command = std::string("'") + QUORVEL_SCAN_BINARY + "' --timeout 2 --ftp-port " +
                              std::to_string(server.port()) + " ftp://127.0.0.1/";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(out, report("ftp://127.0.0.1/", "127.0.0.1", "500 No.", {"/readme"}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel

// The FTP walk against the scripted server: the exact report and every command sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/scan_state.h"
#include "ftp_scan/client.h"
#include "ftp_scan/walk.h"
#include "tests/support/ftp_lines.h"
#include "tests/support/ftp_server.h"
#include "tests/support/loopback.h"
#include "tests/support/report.h"
#include "tests/support/run_process.h"
#include "tests/support/scan.h"
#include "tests/support/string_log.h"

namespace quorvel {
namespace {

using test::cat;
using test::dir_line;
using test::file_line;
using test::ftp_connecting;
using test::ftp_failure;
using test::FtpListing;
using test::FtpScript;
using test::list_commands;
using test::listing_of;
using test::login_commands;
using test::report;
using test::scan;
using test::ScriptedFtpServer;
using enum test::Stage;
using Commands = test::FtpCommands;

const std::string kRoot = "ftp://127.0.0.1/";
const std::string kConnected = ftp_connecting("127.0.0.1");
// References: copies made during static initialisation could see them still empty.
const std::string& kSilent = ScriptedFtpServer::kSilent;
const std::string& kHangUp = ScriptedFtpServer::kHangUp;
const std::string& kDefault = ScriptedFtpServer::kDefault;

// One walk against a scripted server: what the server answers, where the walk starts,
// and what must come of it.
struct WalkCase {
  std::string name;
  FtpScript script{};
  std::string address = kRoot;
  std::string report{};
  Commands commands{};
  double timeout = 2;    // seconds; short where the server is meant to fall silent
  int connections = 1;   // control connections the server sees
  bool ipv6 = false;     // the server listens on ::1
  bool pipeline = true;  // off: the client sends one command at a time
};

void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.name;
}

class FtpWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FtpWalk, WritesTheReportAndSendsTheCommands) {
  const WalkCase& c = GetParam();
  if (c.ipv6 && !test::ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  ScriptedFtpServer server(c.script, c.ipv6);
  EXPECT_EQ(scan(server, c.address, c.timeout, kDefaultMaxStateBytes, c.pipeline).text, c.report);
  EXPECT_EQ(server.commands(), c.commands);
  EXPECT_EQ(server.connections(), c.connections);
}

std::string case_name(const ::testing::TestParamInfo<WalkCase>& info) {
  return info.param.name;
}

// The start path is sent as the address spells it, and nothing else in the address
// changes the login.
std::vector<WalkCase> start_path_cases() {
  const auto start = [](std::string name, std::string address, std::string shown,
                        std::string list_path, std::string file) {
    return WalkCase{.name = std::move(name),
                    .script = {.listings = {{list_path, listing_of(file_line("x"))}}},
                    .address = std::move(address),
                    .report = report(ftp, shown, {kConnected}, {file}),
                    .commands = cat({login_commands(), list_commands(list_path), {"QUIT"}})};
  };
  return {
      start("NoPath", "ftp://127.0.0.1", "ftp://127.0.0.1", "/", "/x"),
      start("Root", "ftp://127.0.0.1/", "ftp://127.0.0.1/", "/", "/x"),
      start("TrailingSlashes", "ftp://127.0.0.1/pub///", "ftp://127.0.0.1/pub///", "/pub///",
            "/pub/x"),
      // A port in the address is ignored (the connection goes to the server's port all
      // the same), user information too; the password is masked in the header.
      start("UserPortTypeQueryFragment", "ftp://ann:secret@127.0.0.1:1/a%20b;type=d?q=1#top",
            "ftp://ann:***@127.0.0.1:1/a%20b;type=d?q=1#top", "/a%20b", "/a%20b/x"),
  };
}
INSTANTIATE_TEST_SUITE_P(StartPath, FtpWalk, ::testing::ValuesIn(start_path_cases()), case_name);

// A login that succeeds, `login` being what it sends, then walks "/".
WalkCase logs_in(std::string name, FtpScript script, Commands login) {
  script.listings.push_back({"/", listing_of(file_line("f"))});
  return {.name = std::move(name),
          .script = std::move(script),
          .report = report(ftp, kRoot, {kConnected}, {"/f"}),
          .commands = cat({login, list_commands("/"), {"QUIT"}}),
          .timeout = 0.3};
}

// A login that fails after `sent`: no walk and no QUIT follow.
WalkCase fails_login(std::string name, FtpScript script, Commands sent, std::string failure) {
  script.listings.push_back({"/", listing_of(file_line("f"))});
  return {.name = std::move(name),
          .script = std::move(script),
          .report = report(ftp, kRoot, {kConnected, ftp_failure(failure)}, {}),
          .commands = std::move(sent),
          .timeout = 0.3};
}

std::vector<WalkCase> login_cases() {
  return {
      logs_in("NoPasswordAsked", {.replies = {{"USER", "230 Welcome.\r\n"}}}, {"USER anonymous"}),
      logs_in("AccountAsked",
              {.replies = {{"PASS", "332 Need account.\r\n"}, {"ACCT", "230 Welcome.\r\n"}}},
              cat({login_commands(), {"ACCT "}})),
      logs_in("MultiLineWelcome", {.welcome = "220-Welcome\r\n220-to the\r\n220 server.\r\n"},
              login_commands()),
      logs_in("AnnouncedWelcome", {.welcome = "120 Ready in 1 minute.\r\n220 Ready.\r\n"},
              login_commands()),
      fails_login("RefusedUser", {.replies = {{"USER", "530 Anonymous access denied.\r\n"}}},
                  {"USER anonymous"}, "530 Anonymous access denied."),
      fails_login("RefusedPasswordSeveralLines",
                  {.replies = {{"PASS", "530-Login incorrect.\r\n530-Go away\r\n530 now.\r\n"}}},
                  login_commands(), "530-Login incorrect.\n530-Go away\n530 now."),
      fails_login("AccountStillWanted",
                  {.replies = {{"PASS", "332 Need account.\r\n"}, {"ACCT", "332 Still.\r\n"}}},
                  cat({login_commands(), {"ACCT "}}), "332 Still."),
      fails_login("RefusedWelcome", {.welcome = "421 Too many users.\r\n"}, {},
                  "421 Too many users."),
      fails_login("NoFtpServer", {.welcome = "SSH-2.0-OpenSSH_9.2\r\n"}, {},
                  "服务器的应答不是 FTP 应答: SSH-2.0-OpenSSH_9.2"),
      fails_login("WelcomeNotUtf8", {.welcome = "220 caf\xE9\r\n"}, {},
                  "服务器应答不是有效的 UTF-8"),
      fails_login("SilentWelcome", {.welcome = kSilent}, {}, "等待服务器应答超时"),
      fails_login("ClosedAtOnce", {.welcome = kHangUp}, {}, "服务器关闭了连接"),
      fails_login("ClosedAtLogin", {.replies = {{"PASS", kHangUp}}}, login_commands(),
                  "服务器关闭了连接"),
      fails_login("SilentAtLogin", {.replies = {{"USER", kSilent}}}, {"USER anonymous"},
                  "等待服务器应答超时"),
  };
}
INSTANTIATE_TEST_SUITE_P(Login, FtpWalk, ::testing::ValuesIn(login_cases()), case_name);

// "/" holds bad/, good/ and top.txt; the listing of /bad fails as `script` makes it,
// `sent` being what that listing sends. Nothing is written for the failure, and the
// control connection stays in step: the next listing and QUIT succeed. The same texts
// with commands sent ahead and one at a time.
WalkCase bad_listing(std::string name, FtpScript script, Commands sent, bool pipeline,
                     int connections = 1) {
  script.listings.push_back(
      {"/", listing_of(dir_line("bad") + dir_line("good") + file_line("top.txt"))});
  script.listings.push_back({"/good", listing_of(file_line("g.txt"))});
  return {.name = std::move(name) + (pipeline ? "" : "OneAtATime"),
          .script = std::move(script),
          .report = report(ftp, kRoot, {kConnected}, {"/good/g.txt", "/top.txt"}),
          .commands =
              cat({login_commands(), list_commands("/"), sent, list_commands("/good"), {"QUIT"}}),
          .timeout = 0.5,
          .connections = connections,
          .pipeline = pipeline};
}

std::vector<WalkCase> failed_listing_cases() {
  const Commands list_bad = list_commands("/bad");
  const auto bad = [](FtpListing l) { return FtpScript{.listings = {{"/bad", std::move(l)}}}; };
  // The first TYPE or PASV (for "/") is answered as usual, the second (for /bad) so.
  const auto second = [](std::string command, std::string raw) {
    return FtpScript{.replies_once = {{command, kDefault}, {command, std::move(raw)}}};
  };
  std::vector<WalkCase> cases;
  for (const bool pipeline : {true, false}) {
    const auto add = [&](std::string name, FtpScript script, Commands sent) {
      cases.push_back(bad_listing(std::move(name), std::move(script), std::move(sent), pipeline));
    };
    add("Refused", {}, list_bad);
    add("BrokenMidway",
        bad({.data = file_line("a") + "-rw-r--r-- 1 ftp ftp 1 Jan 01 12:00 b",
             .last = "426 Connection closed; transfer aborted.\r\n",
             .end = FtpListing::End::reset}),
        list_bad);
    add("NotUtf8", bad(listing_of(file_line("a") + file_line("caf\xE9.txt"))), list_bad);
    add("LineTooLong", bad(listing_of(file_line(std::string(kMaxFtpLineBytes, 'x')))), list_bad);
    add("DataFallsSilent",
        bad({.data = file_line("a"),
             .last = "426 Transfer aborted.\r\n",
             .end = FtpListing::End::stall}),
        list_bad);
    add("FinalReplyRefuses",
        bad({.data = file_line("a"), .last = "451 Local error in processing.\r\n"}), list_bad);
    add("NoPreliminaryReply",
        bad({.data = file_line("a"), .first = "226 Nothing to send.\r\n", .last = ""}), list_bad);
    add("PreliminaryReplyNotUtf8", bad({.data = file_line("a"), .first = "150 caf\xE9\r\n"}),
        list_bad);
    // Sent together, PASV follows a TYPE A that is refused: its reply is read, and no
    // data connection is opened.
    add("TypeRefused", second("TYPE", "504 Not that type.\r\n"),
        pipeline ? Commands{"TYPE A", "PASV"} : Commands{"TYPE A"});
    add("PasvRefused", second("PASV", "425 Cannot open passive.\r\n"), {"TYPE A", "PASV"});
    add("PasvNamesNoPort", second("PASV", "227 Entering Passive Mode.\r\n"), {"TYPE A", "PASV"});
    add("DataPortClosed", second("PASV", "227 Passive (127,0,0,1,0,1).\r\n"), {"TYPE A", "PASV"});
  }
  // A reply to PASV that names no passive mode: one at a time, it fails the listing; sent
  // together with TYPE A, it cannot be told from a second reply to TYPE A, and the
  // server falls silent: the listing goes again, one command at a time, on a new
  // connection, where PASV is answered as usual.
  const FtpScript not_227 = second("PASV", "200 (127,0,0,1,4,1).\r\n");
  cases.push_back(bad_listing("PasvNot227", not_227, {"TYPE A", "PASV"}, false));
  cases.push_back(bad_listing("PasvNot227", not_227,
                              cat({{"TYPE A", "PASV"}, login_commands(), list_bad}), true, 2));
  return cases;
}
INSTANTIATE_TEST_SUITE_P(FailedListing, FtpWalk, ::testing::ValuesIn(failed_listing_cases()),
                         case_name);

// "/" holds a, b/ and c/. A failed QUIT, or a connection lost midway, becomes the
// failure line, and the entries found so far are kept.
std::vector<WalkCase> quit_cases() {
  const FtpScript tree = {
      .listings = {{"/", listing_of(file_line("a") + dir_line("b") + dir_line("c"))},
                   {"/b", listing_of(file_line("x"))},
                   {"/c", listing_of(file_line("y"))}}};
  const auto quit = [&](std::string name, std::string raw, std::string failure) {
    FtpScript script = tree;
    script.replies = {{"QUIT", std::move(raw)}};
    return WalkCase{
        .name = std::move(name),
        .script = std::move(script),
        .report = report(ftp, kRoot, {kConnected, ftp_failure(failure)}, {"/a", "/b/x", "/c/y"}),
        .commands = cat({login_commands(),
                         list_commands("/"),
                         list_commands("/b"),
                         list_commands("/c"),
                         {"QUIT"}}),
        .timeout = 0.3};
  };
  FtpScript lost = tree;
  lost.replies = {{"LIST /b", kHangUp}};
  return {
      quit("QuitRefused", "500 QUIT not understood.\r\n", "500 QUIT not understood."),
      quit("QuitRefusedSeveralLines", "421-Service\r\n421 closing.\r\n",
           "421-Service\n421 closing."),
      quit("NoReplyToQuit", kSilent, "等待服务器应答超时"),
      quit("ClosedAtQuit", kHangUp, "服务器关闭了连接"),
      // Lost with commands in flight, the connection is made again once, and the listing
      // goes again, one command at a time; nothing more is sent once that is gone too.
      {.name = "ClosedDuringTheWalk",
       .script = lost,
       .report = report(ftp, kRoot, {kConnected, ftp_failure("服务器关闭了连接")}, {"/a"}),
       .commands = cat({login_commands(), list_commands("/"), list_commands("/b"), login_commands(),
                        list_commands("/b")}),
       .timeout = 0.3,
       .connections = 2},
      {.name = "ClosedDuringTheWalkOneAtATime",
       .script = lost,
       .report = report(ftp, kRoot, {kConnected, ftp_failure("服务器关闭了连接")}, {"/a"}),
       .commands = cat({login_commands(), list_commands("/"), list_commands("/b")}),
       .timeout = 0.3,
       .pipeline = false},
  };
}
INSTANTIATE_TEST_SUITE_P(Quit, FtpWalk, ::testing::ValuesIn(quit_cases()), case_name);

std::vector<WalkCase> walk_cases() {
  return {
      // Every TYPE is answered twice; the second answer must not be taken for the next
      // command's reply.
      {.name = "RepliesThatNothingAskedForAreDropped",
       .script = {.replies = {{"TYPE",
                               "200 Switching to ASCII mode.\r\n200 Switching to ASCII mode.\r\n"}},
                  .listings = {{"/", listing_of(dir_line("d") + file_line("a"))},
                               {"/d", listing_of(file_line("b"))}}},
       .report = report(ftp, kRoot, {kConnected}, {"/a", "/d/b"}),
       .commands = cat({login_commands(), list_commands("/"), list_commands("/d"), {"QUIT"}})},
      {.name = "RefusedStartDirectoryGivesAnEmptyResult",
       .script = {.replies = {{"LIST /private", "550 Permission denied.\r\n"}}},
       .address = "ftp://127.0.0.1/private",
       .report = report(ftp, "ftp://127.0.0.1/private", {kConnected}, {}),
       .commands = cat({login_commands(), list_commands("/private"), {"QUIT"}})},
      // TEST-NET-1 in the PASV reply: nothing answers there.
      {.name = "DataGoesToTheControlPeerWhateverPasvNames",
       .script = {.listings = {{"/", listing_of(file_line("f"))}}, .pasv_host = "192,0,2,1"},
       .report = report(ftp, kRoot, {kConnected}, {"/f"}),
       .commands = cat({login_commands(), list_commands("/"), {"QUIT"}}),
       .timeout = 0.5},
      {.name = "LinesEndAtCrLfLoneCrOrLoneLf",
       .script = {.listings = {{"/", listing_of("-rw 1 a\r\n-rw 1 b\r-rw 1 c\n\n-rw 1 d\r\r\n"
                                                " \t \r\n-rw 1 e\n\r-rw 1 f")}}},
       .report = report(ftp, kRoot, {kConnected}, {"/a", "/b", "/c", "/d", "/e", "/f"}),
       .commands = cat({login_commands(), list_commands("/"), {"QUIT"}})},
      // "/" would make "/pub//", the directory being listed.
      {.name = "DotEntriesAndPathsBackIntoTheWalkAreNotWalked",
       .script = {.listings = {{"/pub", listing_of(dir_line(".") + dir_line("..") + dir_line("/") +
                                                   file_line("..") + dir_line("sub"))},
                               {"/pub/sub",
                                listing_of(dir_line(".") + dir_line("..") + file_line("f"))}}},
       .address = "ftp://127.0.0.1/pub",
       .report = report(ftp, "ftp://127.0.0.1/pub", {kConnected}, {"/pub/sub/f"}),
       .commands =
           cat({login_commands(), list_commands("/pub"), list_commands("/pub/sub"), {"QUIT"}})},
  };
}
INSTANTIATE_TEST_SUITE_P(Walk, FtpWalk, ::testing::ValuesIn(walk_cases()), case_name);

// Addresses that fail before any connection.
std::vector<WalkCase> no_connection_cases() {
  const auto no_host = [](std::string name, std::string address) {
    return WalkCase{
        .name = std::move(name),
        .address = address,
        .report = report(
            ftp, address,
            {ftp_connecting("(无主机名)"), ftp_failure("地址中没有可用的主机名，未建立连接")}, {}),
        .connections = 0};
  };
  return {
      no_host("NoHost", "ftp:///pub"),
      no_host("OnlyUser", "ftp://ann@/pub"),
      no_host("OnlyPort", "ftp://:21/"),
      no_host("UnclosedBracket", "ftp://[::1/pub"),
      no_host("LoneClosingBracket", "ftp://127.0.0.1]/pub"),
      // A name that cannot be prepared for resolution fails before any lookup.
      {.name = "HostWithoutAsciiForm",
       .address = "ftp://\xEE\x80\x80.example/",
       .report = report(ftp, "ftp://\xEE\x80\x80.example/",
                        {ftp_connecting("\xEE\x80\x80.example"),
                         ftp_failure("无法解析主机名 \xEE\x80\x80.example: 不是有效的国际化域名")},
                        {}),
       .timeout = 1,
       .connections = 0},
  };
}
INSTANTIATE_TEST_SUITE_P(NoConnection, FtpWalk, ::testing::ValuesIn(no_connection_cases()),
                         case_name);

// Over IPv6 the walk asks for EPSV, and the data goes to the control peer.
std::vector<WalkCase> ipv6_cases() {
  const std::string root = "ftp://[::1]/";
  const std::string connected = ftp_connecting("::1");
  return {
      {.name = "UsesEpsv",
       .script = {.listings = {{"/", listing_of(dir_line("d"))},
                               {"/d", listing_of(file_line("f"))}}},
       .address = root,
       .report = report(ftp, root, {connected}, {"/d/f"}),
       .commands = cat(
           {login_commands(), list_commands("/", "EPSV"), list_commands("/d", "EPSV"), {"QUIT"}}),
       .timeout = 1,
       .ipv6 = true},
      {.name = "EpsvWithoutPort",
       .script = {.replies = {{"EPSV", "229 Entering Extended Passive Mode.\r\n"}},
                  .listings = {{"/", listing_of(file_line("f"))}}},
       .address = root,
       .report = report(ftp, root, {connected}, {}),
       .commands = cat({login_commands(), {"TYPE A", "EPSV"}, {"QUIT"}}),
       .timeout = 1,
       .ipv6 = true},
  };
}
INSTANTIATE_TEST_SUITE_P(Ipv6, FtpWalk, ::testing::ValuesIn(ipv6_cases()), case_name);

// "/" holds a, b/ and c/, each with one file; the walk lists all three.
FtpScript three_directories() {
  return {.listings = {{"/", listing_of(file_line("a") + dir_line("b") + dir_line("c"))},
                       {"/b", listing_of(file_line("x"))},
                       {"/c", listing_of(file_line("y"))}}};
}
const std::vector<std::string> kThreeDirectoriesFiles = {"/a", "/b/x", "/c/y"};

// The server receives each directory's commands as before, but TYPE A and PASV together,
// and the next directory's before the final reply of the listing before, which this
// server sends only once a command has come (or after 1 s): nothing after the last.
TEST(FtpPipelining, SendsAheadOnlyWhatTheWalkWillSend) {
  FtpScript script = three_directories();
  for (auto& [path, listing] : script.listings) listing.hold_last = true;
  const Commands walk = cat(
      {login_commands(), list_commands("/"), list_commands("/b"), list_commands("/c"), {"QUIT"}});
  for (const bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "sent ahead" : "one at a time");
    ScriptedFtpServer server(script);
    EXPECT_EQ(scan(server, kRoot, 2, kDefaultMaxStateBytes, pipeline).text,
              report(ftp, kRoot, {kConnected}, kThreeDirectoriesFiles));
    EXPECT_EQ(server.commands(), walk);
    const Commands ahead = {"PASV", "TYPE A", "PASV", "TYPE A", "PASV"};
    EXPECT_EQ(server.sent_ahead(), pipeline ? ahead : Commands{});
  }
}

// A server that does not keep up with commands sent ahead costs a new connection, and
// never a listing: the walk goes on one command at a time.
TEST(FtpPipelining, AServerThatCannotTakeThemGetsOneCommandAtATime) {
  for (const test::CommandsAhead ahead :
       {test::CommandsAhead::dropped, test::CommandsAhead::hung_up,
        test::CommandsAhead::out_of_step}) {
    SCOPED_TRACE(static_cast<int>(ahead));
    FtpScript script = three_directories();
    script.ahead = ahead;
    ScriptedFtpServer server(script);
    EXPECT_EQ(scan(server, kRoot, 0.5).text,
              report(ftp, kRoot, {kConnected}, kThreeDirectoriesFiles));
    EXPECT_EQ(server.commands(), cat({login_commands(),
                                      {"TYPE A", "PASV"},
                                      login_commands(),
                                      list_commands("/"),
                                      list_commands("/b"),
                                      list_commands("/c"),
                                      {"QUIT"}}));
    EXPECT_EQ(server.sent_ahead(), Commands{"PASV"});
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(FtpWalkTest, WalksDepthFirstInListingOrderAndSortsTheResult) {
  ScriptedFtpServer server(
      {.listings = {{"/pub", listing_of("total 7\r\n" + dir_line("docs") + file_line("a.txt") +
                                        file_line("Z") + dir_line("a") + file_line("a-1") +
                                        file_line("a.txt"))},
                    {"/pub/docs", listing_of(file_line("b.txt") + dir_line("empty"))},
                    {"/pub/docs/empty", listing_of("")},
                    {"/pub/a", listing_of(file_line("b"))}}});
  const std::string url = "ftp://127.0.0.1/pub";
  const test::ScanLog log = scan(server, url);
  EXPECT_EQ(log.text, report(ftp, url, {kConnected},
                             {"/pub/7", "/pub/Z", "/pub/a-1", "/pub/a.txt", "/pub/a.txt",
                              "/pub/a/b", "/pub/docs/b.txt"}));
  EXPECT_EQ(server.commands(), cat({login_commands(),
                                    list_commands("/pub"),
                                    list_commands("/pub/docs"),
                                    list_commands("/pub/docs/empty"),
                                    list_commands("/pub/a"),
                                    {"QUIT"}}));
  // ftp_files keeps the walk's order: a subdirectory's entries where its line stands.
  EXPECT_EQ(ftp_files, (std::vector<std::string>{"/pub/7", "/pub/docs/b.txt", "/pub/a.txt",
                                                 "/pub/Z", "/pub/a/b", "/pub/a-1", "/pub/a.txt"}));
  // One append per line of the result, none between the connect line and the result.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"开始扫描 FTP: ftp://127.0.0.1/pub\n\n",
                                      "[FTP] 连接: 127.0.0.1\n", "\n=== FTP 结果 ===\n", "/pub/7\n",
                                      "/pub/Z\n", "/pub/a-1\n", "/pub/a.txt\n", "/pub/a.txt\n",
                                      "/pub/a/b\n", "/pub/docs/b.txt\n", "\n总计 7 项\n"}));
}

TEST(FtpWalkTest, ARefusedConnectionIsWordedForTheLog) {
  // A port that nothing listens on: bound, never listened.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int closed_port = ntohs(address.sin_port);

  clear_scan_state();
  test::StringLog log;
  run_ftp_scan(kRoot, log, FtpOptions{1, closed_port});
  ::close(fd);
  EXPECT_EQ(log.text,
            report(ftp, kRoot,
                   {kConnected, ftp_failure("无法连接 127.0.0.1 端口 " +
                                            std::to_string(closed_port) + ": Connection refused")},
                   {}));
}

TEST(FtpWalkTest, ASelfSimilarTreeStopsAtTheDepthLimit) {
  ScriptedFtpServer server({.default_listing = listing_of(dir_line("loop") + file_line("f"))});
  const std::string text = scan(server, kRoot).text;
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

// The headless front end: stdout is the log; a failed QUIT keeps the result but makes
// the exit status 3.
TEST(FtpScanCommandTest, PrintsTheReportAndExitsThreeAfterAFailedQuit) {
  ScriptedFtpServer server(
      {.replies = {{"QUIT", "500 No.\r\n"}}, .listings = {{"/", listing_of(file_line("readme"))}}});
  const test::ProcessResult r = test::run_scan_program(
      {"--timeout", "2", "--ftp-port", std::to_string(server.port()), kRoot});
  EXPECT_EQ(r.out, report(ftp, kRoot, {kConnected, ftp_failure("500 No.")}, {"/readme"}));
  EXPECT_EQ(r.exit_code, 3) << r.err;
}

}  // namespace
}  // namespace quorvel

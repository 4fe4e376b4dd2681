// The FTP client's control connection when the server misbehaves during the walk:
// replies nobody asked for, replies and lines over the limits, replies that are no FTP
// replies. Each case either leaves the exchange in step, at the cost of one listing at
// most, or loses the control connection, which ends the walk with what it found so far.
// One command at a time, as the client talks once a server has not kept up with commands
// sent ahead: then the connection it loses is not made again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ftp_lines.h"
#include "tests/support/ftp_server.h"
#include "tests/support/report.h"
#include "tests/support/scan.h"

namespace quorvel {
namespace {

using test::cat;
using test::dir_line;
using test::file_line;
using test::FtpListing;
using test::list_commands;
using test::listing_of;
using test::login_commands;
using test::ScriptedFtpServer;
using Commands = test::FtpCommands;

// The limits as the log's readers know them: one line, and one reply of many lines
// counted as the client keeps it (its lines joined by "\n").
constexpr std::size_t kLineLimit = 16 * 1024;
constexpr std::size_t kReplyLimit = 1024 * 1024;
constexpr int kMostStaleReplies = 16;

std::string times(int count, const std::string& raw) {
  std::string all;
  for (int i = 0; i < count; ++i) all += raw;
  return all;
}

// A reply of many lines whose text, as the client keeps it, is exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
  const std::string first = "200-Switching to ASCII mode.", last = "200 Done.";
  std::string raw = first + "\r\n";
  for (std::size_t left = size - first.size() - 1 - last.size(); left > 0;) {
    const std::size_t filler = std::min<std::size_t>(left - 1, 8000);  // plus its "\n"
    raw += std::string(filler, 'x') + "\r\n";
    left -= filler + 1;
  }
  return raw + last + "\r\n";
}

// A one-line reply whose line, its end excluded, is exactly `size` bytes.
std::string line_of_size(std::size_t size) {
  return "200 " + std::string(size - 4, 'x') + "\r\n";
}

const std::string kRoot = "ftp://127.0.0.1/";

// The report of a walk of kRoot that found `sorted`, after `failure` when there is one.
std::string report(const std::string& failure, const std::vector<std::string>& sorted) {
  std::vector<std::string> lines = {test::ftp_connecting("127.0.0.1")};
  if (!failure.empty()) lines.push_back(test::ftp_failure(failure));
  return test::report(test::Stage::ftp, kRoot, lines, sorted);
}

// The tree of every case: "/" holds the file a and the directories b and c, each with
// one file. The fault comes while /b is listed, so the walk has found /a by then.
const std::vector<std::string> kEveryFile = {"/a", "/b/x", "/c/y"};
const std::vector<std::string> kAllButB = {"/a", "/c/y"};
const std::vector<std::string> kFoundBeforeB = {"/a"};
const Commands kWholeWalk =
    cat({login_commands(), list_commands("/"), list_commands("/b"), list_commands("/c"), {"QUIT"}});
const Commands kLostAfterTypeForB = cat({login_commands(), list_commands("/"), {"TYPE A"}});
const Commands kTypeForBFailed =
    cat({login_commands(), list_commands("/"), {"TYPE A"}, list_commands("/c"), {"QUIT"}});

const std::string kOk = "200 Switching to ASCII mode.\r\n";
const std::string kStale = "200 Stale.\r\n";
const std::string kStaleOfThreeLines = "211-Status\r\n211-of nothing\r\n211 asked.\r\n";

struct Case {
  const char* what = "";
  std::string type_reply = "";             // raw reply to the TYPE sent for /b, if not the usual
  std::optional<FtpListing> listing = {};  // what LIST /b gets instead of one file x
  std::string report = "";
  Commands commands = {};
};

void expect_walk(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFtpServer server;
    server.listing("/", listing_of(file_line("a") + dir_line("b") + dir_line("c")));
    server.listing("/b", c.listing.value_or(listing_of(file_line("x"))));
    server.listing("/c", listing_of(file_line("y")));
    if (!c.type_reply.empty()) {
      server.reply_once("TYPE", ScriptedFtpServer::kDefault);  // the TYPE for "/"
      server.reply_once("TYPE", c.type_reply);
    }
    EXPECT_EQ(test::scan(server, kRoot, 0.5, kDefaultMaxStateBytes, /*pipeline=*/false).text,
              c.report);
    EXPECT_EQ(server.commands(), c.commands);
  }
}

// clang-format off
TEST(FtpClientTest, UnaskedRepliesAreDroppedUpToSixteen) {
  // A failed listing still reads its final reply, which is no unasked one.
  FtpListing bad_data = listing_of(file_line("caf\xE9"));
  FtpListing bad_start = listing_of(file_line("x"));
  bad_start.first = "150 caf\xE9\r\n";
  for (FtpListing* l : {&bad_data, &bad_start}) {
    l->last = "226 Transfer complete.\r\n" + times(kMostStaleReplies, kStale);
  }
  const std::string kUnasked = "服务器发送了未请求的应答";
  expect_walk({
      {.what = "a few", .type_reply = kOk + times(3, kStale),
       .report = report("", kEveryFile), .commands = kWholeWalk},
      {.what = "sixteen", .type_reply = kOk + times(kMostStaleReplies, kStale),
       .report = report("", kEveryFile), .commands = kWholeWalk},
      {.what = "sixteen of many lines, each counted once",
       .type_reply = kOk + times(kMostStaleReplies, kStaleOfThreeLines),
       .report = report("", kEveryFile), .commands = kWholeWalk},
      {.what = "lines that are no replies or not UTF-8",
       .type_reply = kOk + "Hello there\r\n200 caf\xE9\r\n",
       .report = report("", kEveryFile), .commands = kWholeWalk},
      {.what = "sixteen after the final reply of a listing not UTF-8", .listing = bad_data,
       .report = report("", kAllButB), .commands = kWholeWalk},
      {.what = "sixteen after the final reply of a listing begun not UTF-8", .listing = bad_start,
       .report = report("", kAllButB), .commands = kWholeWalk},
      {.what = "seventeen", .type_reply = kOk + times(kMostStaleReplies + 1, kStale),
       .report = report(kUnasked, kFoundBeforeB), .commands = kLostAfterTypeForB},
      {.what = "seventeen lines that are no replies",
       .type_reply = kOk + times(kMostStaleReplies + 1, "Hello there\r\n"),
       .report = report(kUnasked, kFoundBeforeB), .commands = kLostAfterTypeForB},
  });
}

TEST(FtpClientTest, AReplyOver1MiBOrALineOver16KiBLosesTheConnection) {
  const std::string kLongLine = std::string(kLineLimit + 1, 'x') + "\r\n";
  expect_walk({
      {.what = "reply at the limit", .type_reply = reply_of_size(kReplyLimit),
       .report = report("", kEveryFile), .commands = kWholeWalk},
      {.what = "reply over the limit", .type_reply = reply_of_size(kReplyLimit + 1),
       .report = report("服务器应答过长", kFoundBeforeB), .commands = kLostAfterTypeForB},
      {.what = "line at the limit", .type_reply = line_of_size(kLineLimit),
       .report = report("", kEveryFile), .commands = kWholeWalk},
      {.what = "line over the limit", .type_reply = line_of_size(kLineLimit + 1),
       .report = report("行过长", kFoundBeforeB), .commands = kLostAfterTypeForB},
      {.what = "line over the limit within a reply",
       .type_reply = "200-Switching\r\n" + kLongLine + "200 Done.\r\n",
       .report = report("行过长", kFoundBeforeB), .commands = kLostAfterTypeForB},
      {.what = "a reply that never ends", .type_reply = "200-Switching\r\n200-to ASCII\r\n",
       .report = report("等待服务器应答超时", kFoundBeforeB), .commands = kLostAfterTypeForB},
  });
}

// The connection stays: what went wrong is this reply, not the stream it came on.
TEST(FtpClientTest, AReplyThatCannotBeReadCostsOnlyTheListing) {
  expect_walk({
      {.what = "no FTP reply", .type_reply = "Hello there\r\n",
       .report = report("", kAllButB), .commands = kTypeForBFailed},
      {.what = "not UTF-8", .type_reply = "200 caf\xE9\r\n",
       .report = report("", kAllButB), .commands = kTypeForBFailed},
  });
}
// clang-format on

}  // namespace
}  // namespace quorvel

// Ctrl-C keeps the result: quorvel-scan, signalled while it waits for a local server or
// pauses, writes the line saying so and the result section with what it found, then
// ends by that signal. Each signal is sent once the server shows the wait has begun.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/report.h"
#include "support/run_process.h"
#include "support/site.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ProcessResult;

ChildProcess start_scan(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVEL_SCAN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess(argv);
}

// The lines of the program's standard output up to and including the first that begins
// with `wanted` (among the first few), each with its line end: finish() returns only what
// follows them.
std::string read_through(ChildProcess& program, const std::string& wanted) {
  std::string read;
  for (int lines = 0; lines < 10; ++lines) {
    const std::string line = program.read_line(20s);  // "" for an empty line too
    read += line + "\n";
    if (line.starts_with(wanted)) break;
  }
  return read;
}

// The states of this machine's sockets connected (or connecting) to `port` on
// 127.0.0.1, as /proc/net/tcp gives them: hexadecimal ports, "01" ESTABLISHED, "02"
// SYN_SENT, "08" CLOSE_WAIT and so on.
std::vector<std::string> client_states_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  std::vector<std::string> states;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(remote_port)) states.push_back(state);
  }
  return states;
}

// Whether a connect of this machine to `port` on 127.0.0.1 is waiting for its handshake.
bool connecting_to(int port) {
  return std::ranges::count(client_states_to(port), "02") > 0;
}

// Whether this machine still holds a connection to `port` open: connecting, connected,
// or closed by the server but not yet by the client.
bool holds_connection_to(int port) {
  return std::ranges::any_of(client_states_to(port), [](const std::string& state) {
    return state == "01" || state == "02" || state == "08";
  });
}

// `text` with every "SITE" replaced by `site` and every "SIGNAL" by `signal`.
std::string with_site(std::string text, const std::string& site, const std::string& signal) {
  for (const auto& [token, value] : {std::pair{"SITE", &site}, std::pair{"SIGNAL", &signal}}) {
    const std::string_view key = token;
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value->size())) {
      text.replace(at, key.size(), *value);
    }
  }
  return text;
}

TEST(Interrupt, ASignalDuringAWebRequestEndsTheCrawlWithWhatItFound) {
  struct Case {
    const char* name;
    int signal;
    bool json;
    bool connect_never;  // the third page's connect never completes; else its answer never comes
  } cases[] = {
      {"SIGINT, answer held", SIGINT, false, false},
      {"SIGINT, answer held, JSON", SIGINT, true, false},
      {"SIGTERM, answer held", SIGTERM, false, false},
      {"SIGINT, connect held", SIGINT, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/" links a.html, which links b.html and c.css; b.html is never answered.
    test::Site site;
    site.routes["/"] = test::page("<a href=/a.html>");
    site.routes["/a.html"] = [&](const test::HttpRequest&, test::HttpConnection& connection) {
      if (c.connect_never) site.server().black_hole(true);
      test::reply(connection, 200, "OK", {{"Content-Type", "text/html"}},
                  "<a href=/b.html><link href=/c.css>");
    };
    site.routes["/b.html"] = [](const test::HttpRequest&, test::HttpConnection& connection) {
      connection.pause(30s);
    };
    site.serve();
    const std::string start = site.base() + "/";
    std::vector<std::string> args{"--timeout", "60", start};
    if (c.json) args.insert(args.begin(), "--json");
    // A spare connection would have been opened before the black hole.
    if (c.connect_never) args.insert(args.begin(), "--no-preconnect");
    ChildProcess program = start_scan(args);
    ASSERT_TRUE(test::eventually([&] {
      const std::vector<std::string> targets = site.targets();
      return c.connect_never ? connecting_to(site.server().port())
                             : !targets.empty() && targets.back() == "/b.html";
    }));
    program.send_signal(c.signal);
    const ProcessResult r = program.finish(20s);  // a scan that goes on is killed
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    if (c.json) {
      EXPECT_EQ(r.out, with_site(R"({"type":"start","protocol":"http","address":"SITE/"}
{"type":"request","address":"SITE/","found_on":null,"ok":true}
{"type":"request","address":"SITE/a.html","found_on":"SITE/","ok":true}
{"type":"interrupted","signal":"SIGNAL"}
{"type":"result","entry":"SITE/a.html","found_on":"SITE/"}
{"type":"result","entry":"SITE/b.html","found_on":"SITE/a.html"}
{"type":"result","entry":"SITE/c.css","found_on":"SITE/a.html"}
{"type":"totals","entries":3,"requests":2,"failed_requests":0,"failures":0}
)",
                                 site.base(), name));
    } else {
      EXPECT_EQ(
          r.out,
          test::report(test::Stage::http, start,
                       {test::http_scanning(start), test::http_scanning(site.base() + "/a.html"),
                        test::http_scanning(site.base() + "/b.html"), test::interrupted(name)},
                       {site.base() + "/a.html", site.base() + "/b.html", site.base() + "/c.css"}));
    }
  }
}

// "/" holds the file f1, the directory sub and the file f2; sub's listing never ends.
test::FtpScript walk_stuck_in_sub(bool data_stalls, bool quit_answered) {
  test::FtpScript script{
      .listings = {{"/", test::listing_of(test::file_line("f1") + test::dir_line("sub") +
                                          test::file_line("f2"))}}};
  if (data_stalls) {
    script.listings.push_back(
        {"/sub", {.data = test::file_line("partial"), .end = test::FtpListing::End::stall}});
  } else {
    script.replies.push_back({"LIST /sub", test::ScriptedFtpServer::kSilent});
  }
  if (!quit_answered) script.replies.push_back({"QUIT", test::ScriptedFtpServer::kSilent});
  return script;
}

bool received(const test::ScriptedFtpServer& server, const std::string& command) {
  const std::vector<std::string> commands = server.commands();
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

TEST(Interrupt, ASignalDuringAListingEndsTheWalkWithTheFilesFoundAndQuit) {
  struct Case {
    const char* name;
    bool data_stalls;  // else the control connection never answers LIST
    bool quit_answered;
  } cases[] = {
      {"no reply to LIST", false, true},
      {"listing stalls on the data connection", true, true},
      {"no reply to QUIT either: dropped after a short while", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedFtpServer server(walk_stuck_in_sub(c.data_stalls, c.quit_answered));
    ChildProcess program = start_scan(
        {"--timeout", "60", "--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"});
    ASSERT_TRUE(test::eventually([&] { return received(server, "LIST /sub"); }));
    program.send_signal(SIGINT);
    const ProcessResult r = program.finish(20s);
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(r.out, test::report(test::Stage::ftp, "ftp://127.0.0.1/",
                                  {test::ftp_connecting("127.0.0.1"), test::interrupted("SIGINT")},
                                  {"/f1"}));
    EXPECT_EQ(server.commands().back(), "QUIT");
  }
}

TEST(Interrupt, ASecondSignalEndsTheProgramAtOnce) {
  // The first SIGINT ends the walk; the second comes while QUIT waits for its answer.
  test::ScriptedFtpServer server(walk_stuck_in_sub(false, false));
  ChildProcess program = start_scan(
      {"--timeout", "60", "--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"});
  ASSERT_TRUE(test::eventually([&] { return received(server, "LIST /sub"); }));
  program.send_signal(SIGINT);
  ASSERT_TRUE(test::eventually([&] { return received(server, "QUIT"); }));
  program.send_signal(SIGINT);
  const ProcessResult r = program.finish(20s);
  EXPECT_EQ(r.signal, SIGINT);
  // Out before the wait for QUIT, and nothing after it: no result section.
  EXPECT_EQ(r.out, "开始扫描 FTP: ftp://127.0.0.1/\n\n" + test::ftp_connecting("127.0.0.1") + "\n" +
                       test::interrupted("SIGINT") + "\n");
}

TEST(Interrupt, ASignalEndsAWaitBetweenRequestsAndBetweenListings) {
  // Web: the pause before the second page, which comes before its progress line. The
  // crawl is in it (or just before it) once the first page's connection is closed.
  test::Site site;
  site.routes["/"] = test::page("<a href=/a.html>");
  site.serve();
  const std::string start = site.base() + "/";
  ChildProcess crawl = start_scan({"--wait", "60", start});
  const std::string head = read_through(crawl, test::http_scanning(start));
  ASSERT_TRUE(test::eventually(
      [&] { return !site.targets().empty() && !holds_connection_to(site.server().port()); }));
  crawl.send_signal(SIGINT);
  const ProcessResult web = crawl.finish(20s);  // killed if the pause went on
  EXPECT_EQ(web.signal, SIGINT);
  EXPECT_EQ(head + web.out, test::report(test::Stage::http, start,
                                         {test::http_scanning(start), test::interrupted("SIGINT")},
                                         {site.base() + "/a.html"}));
  EXPECT_EQ(site.targets(), std::vector<std::string>{"/"});

  // FTP: the pause before listing /sub; the listing of / is reported just before it.
  test::ScriptedFtpServer server(walk_stuck_in_sub(false, true));
  ChildProcess walk = start_scan(
      {"--json", "--wait", "60", "--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"});
  read_through(walk, R"({"type":"listing","path":"/")");
  walk.send_signal(SIGTERM);
  const ProcessResult ftp = walk.finish(20s);
  EXPECT_EQ(ftp.signal, SIGTERM);
  EXPECT_EQ(ftp.out, R"({"type":"interrupted","signal":"SIGTERM"}
{"type":"result","entry":"/f1"}
{"type":"totals","entries":1,"requests":1,"failed_requests":0,"failures":0}
)");
  EXPECT_FALSE(received(server, "LIST /sub"));
  EXPECT_EQ(server.commands().back(), "QUIT");
}

}  // namespace
}  // namespace quorvel

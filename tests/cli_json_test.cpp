// quorvel-scan --json: the report for programs, line by line, from real local servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/report.h"
#include "support/run_process.h"

namespace quorvel {
namespace {

test::ProcessResult scan_json(std::vector<std::string> args) {
  args.insert(args.begin(), "--json");
  return test::run_scan_program(args, std::chrono::seconds(60));
}

std::string saved(const std::string& out) {
  // A name of this process's own: the tests of this file run in parallel processes.
  static int count = 0;
  const std::string path = ::testing::TempDir() + "quorvel-json-lines-" +
                           std::to_string(::getpid()) + "-" + std::to_string(++count);
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

// Every line must be one JSON object with a "type"; Python's parser is the judge.
void expect_json_lines(const std::string& out) {
  const std::string path = saved(out);
  const test::ProcessResult check = test::run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
       "    assert isinstance(json.loads(line)['type'], str), line\n",
       path});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_TRUE(out.ends_with("}\n"));
  std::remove(path.c_str());
}

// `text` with every "SITE" replaced by `site`.
std::string with_site(std::string text, const std::string& site) {
  for (std::size_t at = text.find("SITE"); at != std::string::npos;
       at = text.find("SITE", at + site.size())) {
    text.replace(at, 4, site);
  }
  return text;
}

TEST(CliJson, ACrawlWithABrokenLinkNamesThePageThatHoldsIt) {
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    if (r.target == "/") {
      test::reply(
          c, 200, "OK", {{"Content-Type", "text/html"}},
          "<a href=/a.html>a</a><img src=/logo.png><a href=http://elsewhere.example/>x</a>");
    } else if (r.target == "/a.html") {
      test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                  "<a href=/missing.html>gone</a><a href=/>home</a>");
    } else {
      test::reply(c, 404, "Not Found", {}, "");
    }
  });
  // A password in the address is masked wherever an address is shown.
  const std::string site = "http://user:secret@127.0.0.1:" + std::to_string(server.port());
  const std::string shown = "http://user:***@127.0.0.1:" + std::to_string(server.port());
  const auto r = scan_json({site + "/"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, with_site(R"({"type":"start","protocol":"http","address":"SITE/"}
{"type":"request","address":"SITE/","found_on":null,"ok":true}
{"type":"request","address":"SITE/a.html","found_on":"SITE/","ok":true}
{"type":"request","address":"SITE/missing.html","found_on":"SITE/a.html","ok":false,"error":"HTTP 404 Not Found: SITE/missing.html"}
{"type":"result","entry":"SITE/","found_on":"SITE/a.html"}
{"type":"result","entry":"SITE/a.html","found_on":"SITE/"}
{"type":"result","entry":"SITE/logo.png","found_on":"SITE/"}
{"type":"result","entry":"SITE/missing.html","found_on":"SITE/a.html"}
{"type":"totals","entries":4,"requests":3,"failed_requests":1,"failures":0}
)",
                             shown));
  expect_json_lines(r.out);

  // The README's two examples.
  if (::access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  const std::string path = saved(r.out);
  const auto jq = [&](const char* filter) {
    return test::run_process({"/usr/bin/jq", "-r", filter, path}).out;
  };
  EXPECT_EQ(
      jq(R"(select(.type == "request" and (.ok | not)) | [.address, .found_on, .error] | @tsv)"),
      with_site("SITE/missing.html\tSITE/a.html\tHTTP 404 Not Found: SITE/missing.html\n", shown));
  EXPECT_EQ(jq(R"(select(.type == "result") | [.entry, .found_on] | @csv)"),
            with_site(R"("SITE/","SITE/a.html"
"SITE/a.html","SITE/"
"SITE/logo.png","SITE/"
"SITE/missing.html","SITE/a.html"
)",
                      shown));
  std::remove(path.c_str());
}

TEST(CliJson, AnFtpWalkReportsItsFailedListingWhichTheLogKeepsSilent) {
  test::ScriptedFtpServer server(test::FtpScript{
      .replies = {{"LIST /pub/locked", "550 No access.\r\n"}},
      .listings = {{"/", {test::dir_line("pub") + test::file_line("readme")}},
                   {"/pub", {test::dir_line("locked") + test::file_line("a.txt")}}}});
  const auto r = scan_json({"--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out,
            R"({"type":"start","protocol":"ftp","address":"ftp://127.0.0.1/"}
{"type":"ftp_connection","host":"127.0.0.1","ok":true}
{"type":"listing","path":"/","ok":true,"lines":2}
{"type":"listing","path":"/pub","ok":true,"lines":2}
{"type":"listing","path":"/pub/locked","ok":false,"error":"550 No access."}
{"type":"result","entry":"/pub/a.txt"}
{"type":"result","entry":"/readme"}
{"type":"totals","entries":2,"requests":3,"failed_requests":1,"failures":0}
)");
  expect_json_lines(r.out);

  // A walk in which nothing fails exits with 0; one whose connection fails gives the
  // failure line and exits with 3.
  test::ScriptedFtpServer fine(test::FtpScript{.listings = {{"/", {test::file_line("f")}}}});
  EXPECT_EQ(scan_json({"--ftp-port", std::to_string(fine.port()), "ftp://127.0.0.1/"}).exit_code,
            0);
  test::ScriptedFtpServer refusing(test::FtpScript{.welcome = "421 Go away.\r\n"});
  const auto refused =
      scan_json({"--ftp-port", std::to_string(refusing.port()), "ftp://127.0.0.1/"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.out.find(R"({"type":"ftp_connection","host":"127.0.0.1","ok":false,)"
                             R"("error":"421 Go away."})"
                             "\n"
                             R"({"type":"failure","text":")" +
                             test::ftp_failure("421 Go away.") + R"("})"),
            std::string::npos)
      << refused.out;
}

TEST(CliJson, EachObjectIsOutBeforeTheScanWaitsForTheNetwork) {
  // The second page hangs; what came before it must already be readable.
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    if (r.target != "/") c.pause(std::chrono::seconds(20));
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "<a href=/slow.html>s</a>");
  });
  test::ChildProcess program(
      {QUORVEL_SCAN_BINARY, "--json", "--timeout", "30", server.base_url() + "/"});
  for (const char* type : {"start", "request"}) {
    EXPECT_TRUE(program.read_line(std::chrono::seconds(10))
                    .starts_with(std::string(R"({"type":")") + type + "\""));
  }
  program.close_stdout();
  EXPECT_EQ(program.finish(std::chrono::seconds(10)).signal, SIGPIPE);
}

TEST(CliJson, HostileBytesInAddressesNamesAndErrorsStillGiveJson) {
  // Links with quotes, backslashes, control characters and a line break inside.
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    test::reply(c, r.target.starts_with("/gone") ? 500 : 200, "X",
                {{"Content-Type", "text/html; charset=utf-8"}},
                "<a href='/q\"\\&#1;\x1b[31m\nx.png'></a><a href='/gone\x7f'></a>");
  });
  // The start address holds bytes that are not UTF-8. Addresses carry their controls,
  // and such bytes, percent-encoded; the line break inside the link is dropped.
  const auto web = scan_json({server.base_url() + "/\xff\xfe/"});
  EXPECT_EQ(web.exit_code, 3) << web.err;
  expect_json_lines(web.out);
  EXPECT_NE(web.out.find(R"("address":")" + server.base_url() + R"(/%FF%FE/")"), std::string::npos)
      << web.out;
  EXPECT_NE(web.out.find(R"(/q\"\\%01%1B[31mx.png")"), std::string::npos) << web.out;
  EXPECT_NE(web.out.find(R"("entry":")" + server.base_url() + R"(/gone%7F")"), std::string::npos)
      << web.out;

  // Names and a server's error text with the same bytes.
  test::ScriptedFtpServer ftp(test::FtpScript{
      .replies = {{"LIST /d\"\\", "550 \x1b[31m\"no\"\\\x01\r\n"}},
      .listings = {
          {"/", {test::dir_line("d\"\\") + test::file_line("f\x01\x7f\u009b\xE4\xB8\xAD")}}}});
  const auto walk = scan_json({"--ftp-port", std::to_string(ftp.port()), "ftp://127.0.0.1/"});
  EXPECT_EQ(walk.exit_code, 3) << walk.err;
  expect_json_lines(walk.out);
  EXPECT_NE(walk.out.find(R"("error":"550 \u001b[31m\"no\"\\\u0001")"), std::string::npos)
      << walk.out;
  // Exact, every control escaped (C1 too, which JSON would let through raw).
  EXPECT_NE(walk.out.find("\"entry\":\"/f\\u0001\\u007f\\u009b\xE4\xB8\xAD\""), std::string::npos)
      << walk.out;
}

}  // namespace
}  // namespace quorvel

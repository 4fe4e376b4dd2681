// quorvel-scan against sites and servers that put control characters where the log
// shows their words: in links, in a reason phrase, in file names and in refusals. Each
// report is exact, and none holds a control character but the line feeds that end lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/report.h"
#include "support/run_process.h"
#include "support/site.h"

namespace quorvel {
namespace {

using test::ftp_connecting;
using test::ftp_failure;
using test::http_error;
using test::http_scanning;
using test::page;

// No C0 control but the line feed, no DEL, no C1 control, and only well-formed UTF-8.
void expect_no_controls(std::string_view out) {
  // Well-formed UTF-8 writes U+0080 to U+009F only as C2 followed by 80 to 9F, so in valid text
  // the byte test below misses no C1 control. A lone 9B byte fails here instead, as malformed.
  EXPECT_TRUE(utf8::is_valid(out));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // C2 9B is U+009B and counts as a control, while C2 A0, the no-break space, passes as text.
    // The bound on i + 1 keeps a C2 in the last place from reading past the view.
    const bool c1 =
        c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0;
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1) << "byte " << i << " of\n" << out;
  }
}

// BASE stands for the site's address in the expected texts.
std::string with_base(std::string text, const std::string& base) {
  // The search starts again at the front after each replacement, so it ends only if `base` does
  // not itself contain BASE.
  for (std::size_t at; (at = text.find("BASE")) != std::string::npos;) text.replace(at, 4, base);
  return text;
}

TEST(HostileText, LinksReasonPhrasesAndTheStartAddressGiveNoControlToTheLog) {
  // Two links can come down to one address: `p&#27;q/` decodes to a raw ESC that is then written
  // %1B, and `p%1Bq/` has that form already, so /p%1Bq/ is requested and listed once.
  struct Case {
    const char* what;
    std::map<std::string, test::HttpHandler> routes;  // any other target: 404
    // These differ only in the last case, where an ESC byte typed in the address is shown as %1B.
    std::string start, shown_start;                   // after the base: typed, and shown
    std::vector<std::string> lines, results;          // of the report, BASE for the base
    std::vector<std::string> targets;                 // requested, in order
    int exit_code;
  } cases[] = {
      {"tab, LF and CR inside href and src are dropped, as browsers do",
       {{"/", page("<a href='a&#10;b.html'></a><a href='c\td\r\n.html'></a>"
                   "<img src='i&#13;m&#9;g.png'>"
                   "<script src='x.png&#10;   \u2514\u2500 \u9519\u8bef\uff1aforged'></script>")},
        {"/ab.html", page("")},
        {"/cd.html", page("")}},
       "/",
       "/",
       {http_scanning("BASE/"), http_scanning("BASE/ab.html"), http_scanning("BASE/cd.html")},
       {"BASE/ab.html", "BASE/cd.html", "BASE/img.png",
        "BASE/x.png   \u2514\u2500 \u9519\u8bef\uff1aforged"},
       {"/", "/ab.html", "/cd.html"},
       0},
      {"ESC, DEL and C1 inside links are percent-encoded; raw and encoded are one page",
       {{"/", page("<img src='b&#27;[31mred.png'><a href='p&#27;q/'></a><a href='p%1Bq/'></a>"
                   "<a href='d&#127;el.png'></a><a href='c\u009b2J.png'></a>")},
        {"/p%1Bq/", page("<a href=/deep.html></a>")},
        {"/deep.html", page("")}},
       "/",
       "/",
       {http_scanning("BASE/"), http_scanning("BASE/p%1Bq/"), http_scanning("BASE/deep.html")},
       {"BASE/b%1B[31mred.png", "BASE/c%C2%9B2J.png", "BASE/d%7Fel.png", "BASE/deep.html",
        "BASE/p%1Bq/"},
       {"/", "/p%1Bq/", "/deep.html"},
       0},
      {"a reason phrase with a C1 control sequence introducer",
       {{"/", test::status(404, "Not\u009b31m Found")}},
       "/",
       "/",
       {http_scanning("BASE/"), http_error("HTTP 404 Not\ufffd31m Found: BASE/")},
       {},
       {"/"},
       3},
      {"a start address with ESC is encoded as a link would be",
       {{"/s%1Bt/", page("")}},
       "/s\x1bt/",
       "/s%1Bt/",
       {http_scanning("BASE/s%1Bt/")},
       {},
       {"/s%1Bt/"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A site for each case, so that `targets()` holds the requests of this case alone.
    test::Site site;
    site.routes = c.routes;
    site.serve();
    const std::string& base = site.base();
    const auto r = test::run_scan_program({base + c.start});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::vector<std::string> lines, results;
    // The address, port included, is known only once the site is served, so the table carries BASE
    // and the real address is put in here.
    for (const std::string& line : c.lines) lines.push_back(with_base(line, base));
    for (const std::string& result : c.results) results.push_back(with_base(result, base));
    EXPECT_EQ(r.out, test::report(test::Stage::http, base + c.shown_start, lines, results));
    EXPECT_EQ(site.targets(), c.targets);
    // Equality with the expected text does not cover this: a control character written into the
    // table by mistake would match the same character in the output.
    expect_no_controls(r.out);
  }
}

// Where HTTP links are percent-encoded, FTP names and replies get U+FFFD for each control
// character. This is for display only: the listing of the directory with ESC and BEL is scripted
// under its raw name, and the file in it shows up only if the program asks for that raw name.
TEST(HostileText, FtpNamesAndRepliesGiveNoControlToTheLog) {
  struct Case {
    const char* what;
    test::FtpScript script;
    std::vector<std::string> lines, results;
    int exit_code;
  } cases[] = {
      {"names with ESC, BEL and a C1 control, a directory among them",
       {.listings =
            {{"/", {test::dir_line("d\x1b]0;title\x07") + test::file_line("bad\x1b[2Jname.txt")}},
             {"/d\x1b]0;title\x07", {test::file_line("in\u009bside")}}}},
       {ftp_connecting("127.0.0.1")},
       {"/bad\ufffd[2Jname.txt", "/d\ufffd]0;title\ufffd/in\ufffdside"},
       0},
      {"a refusal with ESC and a C1 control",
       {.welcome = "530 Go\x1b[2J away\u009b\r\n"},
       {ftp_connecting("127.0.0.1"), ftp_failure("530 Go\ufffd[2J away\ufffd")},
       {},
       3},
      {"a refusal of several lines keeps its lines",
       {.replies = {{"PASS", "530-No\x1b[31m entry\r\n530 Second line\r\n"}}},
       {ftp_connecting("127.0.0.1"), ftp_failure("530-No\ufffd[31m entry\n530 Second line")},
       {},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedFtpServer server(c.script);
    // The port goes in as an option, so the address and the log lines expected above stay free of
    // a number that changes from run to run.
    const auto r =
        test::run_scan_program({"--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // In the refusal of two lines the CRs and the final line end are gone, but the LF between the
    // lines stays. It is the one control character that the check below lets through.
    EXPECT_EQ(r.out, test::report(test::Stage::ftp, "ftp://127.0.0.1/", c.lines, c.results));
    expect_no_controls(r.out);
  }
}

}  // namespace
}  // namespace quorvel

// quorvel-scan against hostile servers, as a user would meet them: each scan ends as it
// should (an error line, a passed-over listing, the budget line, or just the result
// section) with its memory held below a stated bound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/report.h"
#include "support/run_process.h"
#include "support/site.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using test::ftp_failure;
using test::http_error;
using test::http_scanning;
using test::HttpConnection;
using test::HttpRequest;
using test::ProcessResult;

constexpr std::size_t kMiB = 1 << 20;

struct Outcome {
  std::string expected;  // a piece of the report
  long memory_mib;       // the most memory the program may take (heap, mappings, stacks)
  int exit_code;         // 3 when something failed along the way, else 0
};

// Runs quorvel-scan with `args` under a limit on its data memory of `memory_mib`, so that
// going past the bound fails the scan (and the test) instead of passing unseen.
ProcessResult run_within(long memory_mib, const std::vector<std::string>& args) {
#ifdef QUORVEL_SANITIZED
  (void)memory_mib;
  std::vector<std::string> command = {QUORVEL_SCAN_BINARY};
#else
  std::vector<std::string> command = {
      "/usr/bin/prlimit", "--data=" + std::to_string(memory_mib * kMiB), QUORVEL_SCAN_BINARY};
#endif
  command.insert(command.end(), args.begin(), args.end());
  return test::run_process(command, std::chrono::seconds(60));
}

void expect_outcome(const std::vector<std::string>& args, const Outcome& o) {
  const ProcessResult r = run_within(o.memory_mib, args);
  EXPECT_EQ(r.exit_code, o.exit_code) << r.err;
  EXPECT_NE(r.out.find(o.expected), std::string::npos) << r.out.substr(0, 3000);
  EXPECT_NE(r.out.find("\n总计 "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(" 项\n"));
}

// `size` spaces, gzip-compressed a mebibyte at a time: the test itself never holds them,
// since the program's peak memory would count them too (a spawned child starts out in
// its parent's memory).
std::string gzip_of_spaces(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string input(kMiB, ' ');
  std::string out;
  char buffer[64 * 1024];
  for (std::size_t done = 0; done < size; done += kMiB) {
    const bool last = done + kMiB >= size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(std::min(kMiB, size - done));
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

// A body past the limit fails its page and no more: the crawl goes on to the page after
// it, and lists the failed one among its results.
TEST(HostileServers, ABodyPastTheLimitFailsThatPageOnly) {
  struct Case {
    const char* name;
    test::HttpHandler hostile;
  } cases[] = {
      {"an endless body",
       [](const HttpRequest&, HttpConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
         const std::string chunk(256 * 1024, 'x');
         for (int i = 0; i < 4096; ++i) c.send(chunk);  // 1 GiB at most
         c.close();
       }},
      {"a compressed body that expands to 1 GiB",
       [](const HttpRequest&, HttpConnection& c) {
         static const std::string bomb = gzip_of_spaces(1024 * kMiB);
         test::reply(c, 200, "OK", {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                     bomb);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Site site;
    site.routes["/"] = test::page(R"(<a href="/hostile"></a><a href="/good"></a>)");
    site.routes["/hostile"] = c.hostile;
    site.routes["/good"] = test::page("");
    site.serve();
    const std::string start = site.base() + "/", hostile = site.base() + "/hostile",
                      good = site.base() + "/good";
    const ProcessResult r = run_within(400, {start});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out,
              test::report(test::Stage::http, start,
                           {http_scanning(start), http_scanning(hostile),
                            http_error("Response body larger than 64 MiB"), http_scanning(good)},
                           {good, hostile}));
  }
}

// Pages that link two longer addresses of themselves: the site never ends, so the budget
// for the scan state does. The line that says so comes once, the result section right
// after it.
TEST(HostileServers, AnEndlessSiteStopsAtTheStateBudget) {
  test::LocalHttpServer server([](const HttpRequest&, HttpConnection& c) {
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                R"(<a href="x/"></a><a href="y/"></a><img src="i.png">)");
  });
  const ProcessResult r = run_within(100, {"--max-state", "4", server.base_url() + "/"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string budget_line = test::state_limit("4 MiB") + "\n";
  const std::size_t line = r.out.find(budget_line);
  ASSERT_NE(line, std::string::npos) << r.out.substr(0, 3000);
  EXPECT_EQ(r.out.find(budget_line, line + 1), std::string::npos);
  const std::string rest = r.out.substr(line + budget_line.size());
  ASSERT_TRUE(rest.starts_with("\n=== HTTP 结果 ===\n")) << rest.substr(0, 3000);
  // The total counts the lines between the section's heading and its blank line.
  const long results = std::count(rest.begin(), rest.end(), '\n') - 4;
  EXPECT_TRUE(rest.ends_with("\n\n总计 " + std::to_string(results) + " 项\n"));
  // Hundreds of pages, some kilobytes long each, fill the budget.
  const std::size_t requests = server.requests().size();
  EXPECT_GT(requests, 100u);
  EXPECT_LT(requests, 20000u);
}

TEST(HostileServers, TheWebCrawlEndsWithinItsBounds) {
  struct Case {
    const char* name;
    test::HttpHandler answer;  // to every request
    std::vector<std::string> options;
    Outcome outcome;
  } cases[] = {
      {"a server that accepts and says nothing",
       [](const HttpRequest&, HttpConnection& c) { c.pause(std::chrono::seconds(20)); },
       {"--timeout", "0.5"},
       {http_error("Operation timed out after "), 100, 3}},
      {"a page of 10 MB holding 1,000,000 links",
       [](const HttpRequest&, HttpConnection& c) {
         std::string page;
         for (int i = 0; i < 1000000; ++i) page += "<img src=" + std::to_string(i) + ".png>";
         test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, page);
       },
       {},
       {"\n总计 1000000 项\n", 600, 0}},
      {"a page nested 100,000 elements deep",
       [](const HttpRequest&, HttpConnection& c) {
         test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                     repeated("<div><span>", 100000) + "<a href=deep.css>" +
                         repeated("</span></div>", 100000));
       },
       {},
       {"/deep.css\n\n总计 1 项\n", 100, 0}},
      {"a link of 60 MB",
       [](const HttpRequest&, HttpConnection& c) {
         test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                     "<a href=\"" + std::string(60 * kMiB, 'L') + "\">x</a><a href=ok.css>");
       },
       {},
       {"/ok.css\n\n总计 1 项\n", 400, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every address gets the same answer.
    test::LocalHttpServer server(c.answer);
    std::vector<std::string> args = c.options;
    args.push_back(server.base_url() + "/");
    expect_outcome(args, c.outcome);
  }
}

TEST(HostileServers, TheFtpWalkEndsWithinItsBounds) {
  std::string endless_listing;
  while (endless_listing.size() < 70 * kMiB)
    endless_listing += test::file_line(std::string(200, 'n'));
  struct Case {
    const char* name;
    test::FtpScript script;
    Outcome outcome;
  } cases[] = {
      {"a tree that contains itself",
       {.default_listing = test::FtpListing{test::dir_line("self") + test::file_line("f")}},
       {"\n/self/self/self/f\n", 100, 0}},
      {"a listing of 70 MB",
       {.listings = {{"/", {test::dir_line("big") + test::dir_line("ok")}},
                     {"/big", {endless_listing}},
                     {"/ok", {test::file_line("kept")}}}},
       {"\n=== FTP 结果 ===\n/ok/kept\n\n总计 1 项\n", 300, 3}},  // the failed listing
      {"a server that hangs up on the first command",
       {.replies = {{"USER", test::ScriptedFtpServer::kHangUp}}},
       {ftp_failure("服务器关闭了连接") + "\n\n=== FTP 结果 ===\n\n总计 0 项\n", 100, 3}},
      {"a server that hangs up on the first listing",
       {.replies = {{"TYPE", test::ScriptedFtpServer::kHangUp}}},
       {ftp_failure("服务器关闭了连接") + "\n\n=== FTP 结果 ===\n\n总计 0 项\n", 100, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedFtpServer server(c.script);
    expect_outcome(
        {"--timeout", "5", "--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"},
        c.outcome);
  }
}

TEST(HostileServers, CertificatesThatDoNotHoldFailThePage) {
  using Kind = test::TlsFiles::Kind;
  struct Case {
    Kind kind;
    const char* name;  // the certificate's name for the host
    std::string error;
  } cases[] = {
      {Kind::expired, "site.test",
       http_error("SSL certificate problem: certificate has expired\n")},
      {Kind::self_signed, "site.test",
       http_error("SSL certificate problem: self-signed certificate\n")},
      {Kind::valid, "other.test",
       http_error("SSL: no alternative certificate subject name matches")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const test::TlsFiles tls = test::TlsFiles::make({c.name}, c.kind);
    test::LocalHttpServer server(test::page("<a href=next></a>"), &tls);
    const std::string port = std::to_string(server.port());
    expect_outcome({"--timeout", "5", "--cacert", tls.ca_file, "--resolve",
                    "site.test:" + port + ":127.0.0.1", "https://site.test:" + port + "/"},
                   {c.error, 100, 3});
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

}  // namespace
}  // namespace quorvel

// quorvel-scan's exports: the result section as CSV, and a sitemap of the pages answered
// with success, from real local servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/ftp_lines.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/report.h"
#include "support/run_process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A folder of this test's own, emptied first.
std::string fresh_folder(const std::string& name) {
  const std::string path =
      ::testing::TempDir() + "quorvel-export-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `text` with every "SITE" replaced by `site`.
std::string with_site(std::string text, const std::string& site) {
  for (std::size_t at = text.find("SITE"); at != std::string::npos;
       at = text.find("SITE", at + site.size())) {
    text.replace(at, 4, site);
  }
  return text;
}

void expect_well_formed_xml(const std::string& path) {
  if (::access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
  const test::ProcessResult check = test::run_process({"/usr/bin/xmllint", "--noout", path});
  EXPECT_EQ(check.exit_code, 0) << path << ": " << check.err;
}

// A small site whose addresses hold a comma, a double quote and non-ASCII text; two
// pages carry Last-Modified, one link is broken, and "/moved" redirects.
test::HttpHandler small_site() {
  return [](const test::HttpRequest& r, test::HttpConnection& c) {
    const test::HttpHeaders html = {{"Content-Type", "text/html; charset=utf-8"}};
    if (r.target == "/") {
      test::reply(
          c, 200, "OK", {html[0], {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"}},
          "<a href='/a,b.html'>x</a><a href='/q\"q.html'>x</a><a href='/gr%C3%BC%C3%9F'>x</a>"
          "<a href='/missing'>x</a><a href='/moved'>x</a><img src='/logo.png'>");
    } else if (r.target == "/a,b.html") {
      test::reply(c, 200, "OK", {html[0], {"Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT"}},
                  "<a href='/'>home</a>");
    } else if (r.target == "/q%22q.html" || r.target == "/gr%C3%BC%C3%9F" || r.target == "/end") {
      test::reply(c, 200, "OK", html, "");
    } else if (r.target == "/moved") {
      test::reply(c, 301, "Moved", {{"Location", "/end"}}, "");
    } else {
      test::reply(c, 404, "Not Found", {}, "");
    }
  };
}

TEST(CliCsv, AWebScansResultSectionWithWhatTheJsonReportKnows) {
  test::LocalHttpServer server(small_site());
  const std::string site = server.base_url();
  const auto csv = test::run_scan_program({"--format", "csv", site + "/"}, 60s);
  EXPECT_EQ(csv.exit_code, 3) << csv.err;
  EXPECT_EQ(csv.out, with_site("address,found_on,requested,failed,error\r\n"
                               "SITE/,\"SITE/a,b.html\",true,false,\r\n"
                               "\"SITE/a,b.html\",SITE/,true,false,\r\n"
                               "SITE/gr%C3%BC%C3%9F,SITE/,true,false,\r\n"
                               "SITE/logo.png,SITE/,false,false,\r\n"
                               "SITE/missing,SITE/,true,true,HTTP 404 Not Found: SITE/missing\r\n"
                               "SITE/moved,SITE/,true,false,\r\n"
                               "\"SITE/q\"\"q.html\",SITE/,true,false,\r\n",
                               site));

  // Read back by Python's csv module, the rows are the JSON report's entries.
  const auto json = test::run_scan_program({"--json", site + "/"}, 60s);
  const std::string folder = fresh_folder("csv-json");
  write_file(folder + "/report.csv", csv.out);
  write_file(folder + "/report.json", json.out);
  const test::ProcessResult check = test::run_process(
      {"/usr/bin/python3", "-c",
       "import csv, json, sys\n"
       "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
       "lines = [json.loads(l) for l in open(sys.argv[2], encoding='utf-8')]\n"
       "done = {l['address']: l for l in lines if l['type'] == 'request'}\n"
       "want = [['address', 'found_on', 'requested', 'failed', 'error']]\n"
       "for l in lines:\n"
       "    if l['type'] != 'result': continue\n"
       "    r = done.get(l['entry'])\n"
       "    failed = r is not None and not r['ok']\n"
       "    want.append([l['entry'], l.get('found_on', ''), str(r is not None).lower(),\n"
       "                 str(failed).lower(), r['error'] if failed else ''])\n"
       "assert rows == want, (rows, want)\n",
       folder + "/report.csv", folder + "/report.json"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST(CliCsv, AnFtpWalksPathsAndTheirDirectories) {
  test::ScriptedFtpServer server(test::FtpScript{
      .listings = {{"/", {test::dir_line("d,1") + test::file_line("read\"me")}},
                   {"/d,1", {test::file_line("grüß.txt") + test::file_line("a'b")}}}});
  const auto r = test::run_scan_program(
      {"--format=csv", "--ftp-port", std::to_string(server.port()), "ftp://127.0.0.1/"}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "path,directory\r\n"
            "\"/d,1/a'b\",\"/d,1\"\r\n"
            "\"/d,1/grüß.txt\",\"/d,1\"\r\n"
            "\"/read\"\"me\",/\r\n");
}

TEST(CliSitemap, ListsThePagesAnsweredWithSuccessWithTheirLastModified) {
  test::LocalHttpServer server(small_site());
  const std::string site = server.base_url();
  const std::string folder = fresh_folder("small");
  const std::string path = folder + "/sitemap.xml";
  const auto r = test::run_scan_program({"--sitemap", path, site + "/"}, 60s);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // The addresses requested, in order, as requested (the quote percent-encoded), a
  // redirect by where it led; not the 404.
  EXPECT_EQ(read_file(path), with_site(R"(<?xml version="1.0" encoding="UTF-8"?>
<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">
<url><loc>SITE/</loc><lastmod>1994-11-15T08:12:31+00:00</lastmod></url>
<url><loc>SITE/a,b.html</loc><lastmod>1994-11-06T08:49:37+00:00</lastmod></url>
<url><loc>SITE/q%22q.html</loc></url>
<url><loc>SITE/gr%C3%BC%C3%9F</loc></url>
<url><loc>SITE/end</loc></url>
</urlset>
)",
                                       site));
  expect_well_formed_xml(path);
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path(), path);  // no temporary left
}

TEST(CliSitemap, APageReachedThroughRedirectsIsListedOnceWhereTheyLedIfOnTheSite) {
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    const auto redirect = [&](int status, const std::string& to) {
      test::reply(c, status, "Moved", {{"Location", to}}, "");
    };
    if (r.target == "/") {
      test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                  "<a href=/a>a</a><a href=/c>c</a><a href=/b>b</a><a href=/d>d</a>"
                  "<a href=/f>f</a><a href=/h>h</a>");
    } else if (r.target == "/a") {
      redirect(301, "/b");
    } else if (r.target == "/c") {
      redirect(302, "b");
    } else if (r.target == "/d") {
      redirect(307, "/d2");
    } else if (r.target == "/d2") {
      redirect(308, "/e");
    } else if (r.target == "/f") {
      // Another network location, though the same server.
      redirect(301, "http://other.test:" + r.header("Host").substr(r.header("Host").find(':') + 1) +
                        "/g");
    } else if (r.target == "/h") {
      redirect(301, "/missing");
    } else if (r.target == "/b" || r.target == "/e" || r.target == "/g") {
      test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "");
    } else {
      test::reply(c, 404, "Not Found", {}, "");
    }
  });
  const std::string site = server.base_url();
  const std::string path = fresh_folder("redirects") + "/sitemap.xml";
  const auto r = test::run_scan_program(
      {"--sitemap", path, "--resolve", "other.test:" + std::to_string(server.port()) + ":127.0.0.1",
       site + "/"},
      60s);
  EXPECT_EQ(r.exit_code, 3) << r.err;  // /h
  EXPECT_EQ(read_file(path), with_site(R"(<?xml version="1.0" encoding="UTF-8"?>
<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">
<url><loc>SITE/</loc></url>
<url><loc>SITE/b</loc></url>
<url><loc>SITE/e</loc></url>
</urlset>
)",
                                       site));
}

TEST(CliSitemap, OverFiftyThousandPagesBecomesAnIndexOfParts) {
  constexpr int kPages = 50'001;
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    std::string body;
    if (r.target == "/") {
      for (int i = 1; i < kPages; ++i) body += "<a href=/" + std::to_string(i) + ">";
    }
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, body);
  });
  const std::string site = server.base_url();
  const std::string folder = fresh_folder("large");
  const auto r = test::run_scan_program({"--sitemap", folder + "/map.xml", site + "/"}, 600s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(folder + "/map.xml"), with_site(R"(<?xml version="1.0" encoding="UTF-8"?>
<sitemapindex xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">
<sitemap><loc>SITE/map-1.xml</loc></sitemap>
<sitemap><loc>SITE/map-2.xml</loc></sitemap>
</sitemapindex>
)",
                                                      site));
  std::size_t addresses = 0;
  for (const char* part : {"/map-1.xml", "/map-2.xml"}) {
    const std::string text = read_file(folder + part);
    EXPECT_LE(text.size(), 50u * 1024 * 1024);
    std::size_t in_part = 0;
    for (std::size_t at = text.find("<url>"); at != std::string::npos;
         at = text.find("<url>", at + 1)) {
      ++in_part;
    }
    EXPECT_LE(in_part, 50'000u) << part;
    addresses += in_part;
    expect_well_formed_xml(folder + part);
  }
  EXPECT_EQ(addresses, static_cast<std::size_t>(kPages));
  expect_well_formed_xml(folder + "/map.xml");
}

TEST(CliSitemap, AnInterruptedCrawlStillWritesAWholeSitemapOfWhatItHad) {
  // "/" links a.html and b.html; b.html is never answered.
  test::LocalHttpServer server([](const test::HttpRequest& r, test::HttpConnection& c) {
    if (r.target == "/") {
      test::reply(c, 200, "OK", {{"Content-Type", "text/html"}},
                  "<a href=/a.html><a href=/b.html>");
    } else if (r.target == "/a.html") {
      test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "");
    } else {
      c.pause(30s);
    }
  });
  const std::string site = server.base_url();
  const std::string path = fresh_folder("interrupted") + "/sitemap.xml";
  test::ChildProcess scan({QUORVEL_SCAN_BINARY, "--sitemap", path, site + "/"});
  for (int lines = 0; lines < 10; ++lines) {
    if (scan.read_line(20s) == test::http_scanning(site + "/b.html")) break;
  }
  // The request for b.html is out once the server has it.
  for (int i = 0; i < 2000 && server.requests().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  scan.send_signal(SIGTERM);
  const test::ProcessResult r = scan.finish(20s);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(read_file(path), with_site(R"(<?xml version="1.0" encoding="UTF-8"?>
<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">
<url><loc>SITE/</loc></url>
<url><loc>SITE/a.html</loc></url>
</urlset>
)",
                                       site));
}

TEST(CliSitemap, ASitemapThatCannotBeWrittenAtTheEndIsSaidAndFailsTheRun) {
  // The sitemap's folder goes away while the crawl runs.
  const std::string folder = fresh_folder("gone");
  test::LocalHttpServer server([&](const test::HttpRequest&, test::HttpConnection& c) {
    std::filesystem::remove_all(folder);
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "");
  });
  const std::string site = server.base_url();
  const auto r = test::run_scan_program({"--sitemap", folder + "/map.xml", site + "/"}, 60s);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out,
            test::report(test::Stage::http, site + "/", {test::http_scanning(site + "/")}, {}));
  EXPECT_TRUE(
      r.err.starts_with("quorvel-scan: the sitemap was not written: cannot create a file "
                        "beside \"" +
                        folder + "/map.xml\": "))
      << r.err;
}

TEST(CliExport, UsageErrorsEndAtOnceWithOneLine) {
  test::LocalHttpServer server([](const test::HttpRequest&, test::HttpConnection& c) {
    test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "");
  });
  const std::string site = server.base_url() + "/";
  const std::string folder = fresh_folder("usage");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--format", "xml", site}, "--format takes text, json, csv or html, not \"xml\""},
      {{"--format", "csv", "--json", site},
       "--json is --format json: it cannot go with another --format"},
      {{"--json", "--format=text", site},
       "--json is --format json: it cannot go with another --format"},
      {{"--sitemap", folder + "/none/map.xml", site},
       "--sitemap: the directory \"" + folder + "/none\" does not exist"},
      {{"--sitemap", folder, site}, "--sitemap: \"" + folder + "\" is a directory, not a file"},
      {{"--sitemap", folder + "/map.xml", "ftp://127.0.0.1/"},
       "--sitemap is for web addresses, not ftp://"},
  };
  for (const Case& c : cases) {
    const auto r = test::run_scan_program(c.args, 60s);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "quorvel-scan: " + c.message);
    EXPECT_EQ(r.out, "");
  }
  if (::geteuid() != 0) {  // root may write anywhere
    const std::string locked = fresh_folder("locked");
    ::chmod(locked.c_str(), 0555);
    const auto r = test::run_scan_program({"--sitemap", locked + "/map.xml", site}, 60s);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());  // no crawl was wasted
}

}  // namespace
}  // namespace quorvel

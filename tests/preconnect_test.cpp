// Connections set up whole (TLS included) while the request before runs, against local
// servers that record which connection carried each request: one request a connection,
// never two at once, and no failure that a new connection would not have met.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/report.h"
#include "support/run_process.h"
#include "support/scan.h"
#include "support/site.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::http_scanning;
using test::HttpConnection;
using test::HttpHandler;
using test::HttpRequest;
using test::report;
using enum test::Stage;

// The sockets of this process connected to `port` on loopback: the client's side of
// connections to a test server, whose own side lives in this process too.
int sockets_to(int port) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = std::atoi(entry->d_name);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    const int peer_port = peer.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port)
                              : ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    count += peer_port == port;
  }
  ::closedir(dir);
  return count;
}

// Whether a connect to `port` on 127.0.0.1 is waiting for the server's answer to its SYN
// (state SYN_SENT in /proc/net/tcp, whose ports are in hexadecimal).
bool connect_pending_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(wanted) && state == "02") return true;
  }
  return false;
}

// The connection of each request, in order.
std::vector<int> connections_of(const std::vector<HttpRequest>& requests) {
  std::vector<int> ids;
  for (const HttpRequest& r : requests) ids.push_back(r.connection);
  return ids;
}

// A chain of pages, "/" to "/p1.html" to "/p2.html" and so on, each answered by
// `answer` after it has checked that no other request is in progress.
class PreconnectTest : public ::testing::Test {
 protected:
  static constexpr int kPages = 5;

  void serve_chain(const test::TlsFiles* tls = nullptr) {
    for (int i = 0; i < pages; ++i) {
      const std::string next =
          i + 1 < pages ? "<a href='/p" + std::to_string(i + 1) + ".html'>" : "";
      site.routes[i == 0 ? "/" : "/p" + std::to_string(i) + ".html"] =
          [this, next](const HttpRequest& r, HttpConnection& c) {
            EXPECT_FALSE(in_progress.exchange(true)) << r.target << " while another ran";
            answer(r, c);
            in_progress = false;  // before the reply: the next request can only follow it
            test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, next);
          };
    }
    site.serve(tls);
    if (tls) options.ca_file = tls->ca_file;
  }

  // The report of a crawl of the whole chain without a failure.
  std::string chain_report() const {
    std::vector<std::string> lines, results;
    lines.push_back(http_scanning(site.base() + "/"));
    for (int i = 1; i < pages; ++i) {
      lines.push_back(http_scanning(site.base() + "/p" + std::to_string(i) + ".html"));
      results.push_back(site.base() + "/p" + std::to_string(i) + ".html");
    }
    std::sort(results.begin(), results.end());  // as the result section is
    return report(http, site.base() + "/", lines, results);
  }

  // Waits until the server has accepted more connections than it has had requests:
  // while this one runs, another is open beside it. A bound that only catches a hang.
  bool spare_accepted() {
    const auto more = [this] {
      return site.server().connections() > static_cast<int>(site.server().requests().size());
    };
    for (int i = 0; i < 500 && !more(); ++i) std::this_thread::sleep_for(10ms);
    return more();
  }

  // A chain of 24 pages whose server waits a while on each new connection before
  // anything else, so that over TLS connections made ahead lag behind the requests and
  // the crawl wants more of them; each request notes the most sockets open.
  void serve_lagging_chain(const test::TlsFiles* tls) {
    pages = 24;
    answer = [this](const HttpRequest&, HttpConnection&) {
      most_open = std::max(most_open.load(), sockets_to(site.server().port()));
    };
    serve_chain(tls);
    site.server().on_accept([] { std::this_thread::sleep_for(20ms); });
  }

  // Scans the chain: its whole report, each request on a connection of its own, none
  // left open after.
  void expect_whole_chain_one_request_a_connection() {
    EXPECT_EQ(test::scan(site.base() + "/", options).text, chain_report());
    const std::vector<int> ids = connections_of(site.server().requests());
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(sockets_to(site.server().port()), 0);
    RecordProperty("connections", site.server().connections());
    RecordProperty("most_open", most_open);
  }

  int pages = kPages;
  std::atomic<int> most_open{0};
  test::Site site;
  HttpOptions options;
  std::atomic<bool> in_progress{false};
  std::function<void(const HttpRequest&, HttpConnection&)> answer = [](auto&, auto&) {};
};

// Plain and over TLS, whose handshake is part of setting a connection up ahead.
class PreconnectSchemeTest : public PreconnectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PreconnectSchemeTest, EachRequestHasAConnectionOfItsOwnOpenedDuringTheOneBefore) {
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  std::atomic<int> spares_seen{0};
  answer = [&](const HttpRequest&, HttpConnection&) {
    spares_seen += spare_accepted();
    most_open = std::max(most_open.load(), sockets_to(site.server().port()));
  };
  serve_chain(GetParam() ? &tls : nullptr);
  EXPECT_EQ(test::scan(site.base() + "/", options).text, chain_report());
  EXPECT_EQ(sockets_to(site.server().port()), 0);  // those made ahead closed with the scan
  // Each request went on a connection of its own, and while each ran the next one was
  // being set up. Usually request k goes on connection k and one spare is open beside
  // it; on a busy machine a spare may lag, and then one more is kept under way.
  const std::vector<int> ids = connections_of(site.server().requests());
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(spares_seen, kPages);
  EXPECT_GT(site.server().connections(), kPages);
  EXPECT_GE(most_open, 2);
  EXPECT_LE(most_open, 5);
}

TEST_P(PreconnectSchemeTest, AServerThatAllowsTwoConnectionsAtOnceCausesNoFailure) {
  // The server resets every connection beyond two at once, as a limit on connections per
  // client does.
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  serve_lagging_chain(GetParam() ? &tls : nullptr);
  site.server().limit_connections(2);
  expect_whole_chain_one_request_a_connection();
  // Each loss lowers the number kept ahead, and one more is tried only after 16 requests
  // without a loss: the server refuses far fewer than one a request (a request that goes
  // again alone may meet one more, as the server may still count those just closed).
  EXPECT_LE(site.server().refused(), pages / 2);
  RecordProperty("refused", site.server().refused());
}

TEST_F(PreconnectTest, ConnectionsThatLagBehindAreKeptUnderWayUpToThree) {
  // The crawl keeps more connections under way: never more than three beside the one in
  // use (a fourth is started when a request finds none ready, and the one before closes
  // once the request has gone out).
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  serve_lagging_chain(&tls);
  expect_whole_chain_one_request_a_connection();
  EXPECT_LE(most_open, 5);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PreconnectSchemeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_F(PreconnectTest, NoPreconnectOpensEachConnectionWhenItsRequestStarts) {
  serve_chain();
  const auto r = test::run_scan_program({"--no-preconnect", site.base() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, chain_report());
  EXPECT_EQ(connections_of(site.server().requests()), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(site.server().connections(), kPages);
}

TEST_F(PreconnectTest, AServerThatClosesIdleConnectionsCausesNoFailure) {
  // Each page takes longer than the server lets a connection idle, so every spare is
  // closed before it is needed.
  answer = [](const HttpRequest&, HttpConnection& c) { c.pause(120ms); };
  serve_chain();
  site.server().close_idle_after(50ms);
  EXPECT_EQ(test::scan(site.base() + "/", options).text, chain_report());
  const std::vector<int> ids = connections_of(site.server().requests());
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(PreconnectTest, ARequestOnASpareTheServerDropsGoesAgainOnANewConnection) {
  serve_chain();
  // The server drops the first request that comes on a spare without a word, as one
  // whose idle time runs out just as the request arrives.
  const HttpHandler page = site.routes["/p1.html"];
  site.routes["/p1.html"] = [page](const HttpRequest& r, HttpConnection& c) {
    if (r.connection == 2) {
      c.close();
    } else {
      page(r, c);
    }
  };
  EXPECT_EQ(test::scan(site.base() + "/", options).text, chain_report());
  const auto requests = site.server().requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/p1.html");
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[2].target, "/p1.html");  // again, on a connection opened for it
  const std::vector<int> ids = connections_of(requests);
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(PreconnectTest, ASpareWhoseConnectNeverCompletesIsPassedOver) {
  // Over TLS the spare is opened after the handshake, which the server answers only once
  // its listener drops every new connection: the spare's connect never completes. The
  // server lets connections in again just before it replies, once the spare's SYN is
  // out (dropped): letting them in sooner would let a late spare through.
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  answer = [this](const HttpRequest&, HttpConnection&) {
    for (int i = 0; i < 500 && !connect_pending_to(site.server().port()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(connect_pending_to(site.server().port()));
    site.server().black_hole(false);
  };
  serve_chain(&tls);
  site.server().on_accept([this] { site.server().black_hole(true); });
  EXPECT_EQ(test::scan(site.base() + "/", options).text, chain_report());
  EXPECT_EQ(sockets_to(site.server().port()), 0);
  EXPECT_EQ(connections_of(site.server().requests()), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(site.server().connections(), kPages);  // no spare ever got in
}

TEST_F(PreconnectTest, RedirectsToAnotherPortOrFamilyAndPinnedAddresses) {
  // The start page redirects to a page on a second server, over IPv6 where there is
  // one; its links are resolved against the start address, back on the first.
  const bool ipv6 = test::ipv6_loopback_available();
  test::LocalHttpServer other(
      [](const HttpRequest&, HttpConnection& c) {
        test::reply(c, 200, "OK", {{"Content-Type", "text/html"}}, "<a href='/p1.html'>");
      },
      nullptr, ipv6);
  serve_chain();
  site.routes["/"] = test::status(302, "Found", {{"Location", other.base_url() + "/landing"}});
  EXPECT_EQ(test::scan(site.base() + "/", options).text, chain_report());
  EXPECT_EQ(other.requests().size(), 1u);
  const std::vector<int> ids = connections_of(site.server().requests());
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());

  // A host name pinned to the server's address.
  const std::string port = site.port();
  options.resolve = {"site.test:" + port + ":127.0.0.1"};
  site.routes["/"] = test::page("<a href='/p1.html'>");
  const std::string start = "http://site.test:" + port + "/";
  const std::string text = test::scan(start, options).text;
  EXPECT_EQ(text.find("错误"), std::string::npos) << text;
  EXPECT_NE(text.find("http://site.test:" + port + "/p4.html\n\n总计 4 项"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace quorvel

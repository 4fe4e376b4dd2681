// Crawls through an HTTP proxy that the environment names, against Debian's tinyproxy
// started on a free loopback port: a plain-HTTP request written for the proxy, an HTTPS
// one through its tunnel, the report as without the proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client/proxy.h"
#include "support/report.h"
#include "support/run_process.h"
#include "support/site.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::http_scanning;
using test::report;
using enum test::Stage;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A port on 127.0.0.1 that nothing listens on just now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialization leaves sin_port at 0, which makes bind let the kernel pick an unused port;
  // getsockname then reads back which one it picked.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  // The kernel stores the port in network byte order. Without ntohs, port 8080 (0x1F90) would read
  // as 36895 (0x901F) on a little-endian machine.
  return ntohs(a.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string rather
// than an error, so a caller sees it only as text that was not found.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// tinyproxy in the foreground with a configuration of its own, stopped with the test;
// with `basic_auth` ("user password"), it asks for those credentials.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& basic_auth = "") {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Each instance gets a directory of its own for its configuration and
    // log.
    char pattern[] = "/tmp/quorvel-proxy-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    port_ = free_port();
    std::ofstream config(dir_ + "/tinyproxy.conf");
    config << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
           << "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" << log_path() << "\"\n";
    if (!basic_auth.empty()) config << "BasicAuth " << basic_auth << "\n";
    // The text may still sit in the stream's buffer; closing writes it out before the child
    // process starts and reads the file.
    config.close();
    std::ofstream(log_path()).flush();
    // With -d tinyproxy does not detach into the background, so the process held here is the proxy
    // itself and not a parent that exits at once.
    process_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{kTinyproxy, "-d", "-c", dir_ + "/tinyproxy.conf"}, "/dev/null",
        "/dev/null");
    // A bound that only catches a proxy that never comes up.
    for (int i = 0; i < 500 && !accepts_connections(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Tinyproxy() {
    // The process goes first, because it still has its log open in the directory that is removed
    // next.
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

  // With `user_info` ("user:password@") in front of the host.
  std::string address(const std::string& user_info = "") const {
    return "http://" + user_info + "127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return read_file(log_path()); }

 private:
  std::string log_path() const { return dir_ + "/tinyproxy.log"; }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> process_;
};

// quorvel-scan with `variable` set to `proxy` and no other proxy setting.
test::ProcessResult scan_through(const std::string& variable, const std::string& proxy,
                                 std::vector<std::string> args) {
  // env handles its -u options before the assignment, so `variable` ends up set even when it is
  // also among the names removed, as http_proxy and https_proxy are. Settings inherited from the
  // machine running the tests therefore cannot change the outcome.
  std::vector<std::string> argv{"/usr/bin/env",     "-u", "no_proxy",    "-u",
                                "NO_PROXY",         "-u", "all_proxy",   "-u",
                                "ALL_PROXY",        "-u", "http_proxy",  "-u",
                                "https_proxy",      "-u", "HTTPS_PROXY", variable + "=" + proxy,
                                QUORVEL_SCAN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it and keeps the test body from running. The ProxyChoice table
    // below is not on this fixture, so it runs without tinyproxy as well.
    if (::access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    site.routes["/"] = test::page("<a href='/a.html'></a><a href='/style.css'></a>");
    site.routes["/a.html"] = test::page("<a href='/'></a>");
  }

  // The start page links to two addresses, but only "/a.html" is scanned after it; "/style.css" is
  // listed without being requested. "/" is among the results because "/a.html" links back to it.
  // That makes two scanning lines, three results and, in the tests below, two requests.
  std::string expected() const {
    const std::string start = site.base() + "/";
    return report(http, start, {http_scanning(start), http_scanning(site.base() + "/a.html")},
                  {start, site.base() + "/a.html", site.base() + "/style.css"});
  }

  test::Site site;
};

TEST_F(ProxyTest, PlainHttpGoesThroughTheProxyNamedByHttpProxy) {
  site.serve();
  const Tinyproxy proxy;
  const auto r = scan_through("http_proxy", proxy.address(), {site.base() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected());
  const auto requests = site.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // The proxy forwarded each request, in the form a server takes.
    EXPECT_NE(request.header("Via").find("tinyproxy"), std::string::npos) << request.target;
    // A request to a proxy names the full URL, while the origin should see just the path. A direct
    // request would have a path too, so it is the Via header above that shows the proxy was used.
    EXPECT_TRUE(request.target.starts_with("/")) << request.target;
  }
}

TEST_F(ProxyTest, HttpsGoesThroughTheProxysTunnel) {
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  site.serve(&tls);
  const Tinyproxy proxy;
  const auto r =
      scan_through("https_proxy", proxy.address(), {"--cacert", tls.ca_file, site.base() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected());
  EXPECT_EQ(site.server().requests().size(), 2u);
  // One tunnel a connection, each asked for by name and port.
  const std::string log = proxy.log();
  // Inside the tunnel the proxy passes on encrypted bytes and cannot add a Via header, so its own
  // log has to show that it was used.
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + site.port()), std::string::npos) << log;
}

// A proxy that asks for credentials gets them from the user information of its address,
// percent-decoding undone, on plain-HTTP requests (written for it) and on HTTPS tunnels
// alike; the origin never sees them. Without them, each request fails in one line.
TEST_F(ProxyTest, CredentialsInTheProxysAddressAreSentToItAlone) {
  const auto tls = test::TlsFiles::make({"127.0.0.1"});
  // One proxy serves both rounds, while each round has an origin of its own, whose request count
  // starts at zero.
  const Tinyproxy proxy("crawler s3cret");
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    test::Site origin;
    origin.routes = site.routes;
    origin.serve(https ? &tls : nullptr);
    const std::string start = origin.base() + "/";
    const std::string variable = https ? "https_proxy" : "http_proxy";
    std::vector<std::string> args{start};
    if (https) args = {"--cacert", tls.ca_file, start};

    // "%33" is the character "3", so "s%33cret" matches the configured "s3cret" only once it has
    // been decoded.
    const auto r = scan_through(variable, proxy.address("crawler:s%33cret@"), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              report(http, start, {http_scanning(start), http_scanning(origin.base() + "/a.html")},
                     {start, origin.base() + "/a.html", origin.base() + "/style.css"}));
    const auto requests = origin.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.header("Proxy-Authorization"), "");

    // The same crawl without user information. Over plain HTTP the 407 comes back as the answer to
    // the page request, so the message names the page; over HTTPS the tunnel itself is refused,
    // before any request for a page.
    const auto refused = scan_through(variable, proxy.address(), args);
    EXPECT_EQ(refused.exit_code, 3) << refused.err;
    const std::string why = https ? "CONNECT tunnel failed, response 407"
                                  : "HTTP 407 Proxy Authentication Required: " + start;
    EXPECT_EQ(refused.out, report(http, start, {http_scanning(start), test::http_error(why)}, {}));
  }
}

TEST_F(ProxyTest, AProxyThatCannotBeReachedIsNamedAsTheProxy) {
  site.serve();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(free_port());
  const auto r = scan_through("http_proxy", proxy, {site.base() + "/"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // Only the start of the message is compared, as the port after it differs from run to run.
  EXPECT_NE(r.out.find(test::http_error("Failed to connect to proxy 127.0.0.1 port ")),
            std::string::npos)
      << r.out;
  // The origin was up all along, so no requests there means the scan did not fall back to a direct
  // connection.
  EXPECT_EQ(site.server().requests().size(), 0u);
}

// The environment of one case of the table below.
const std::map<std::string, std::string>* environment = nullptr;
// Stands in for getenv: null for a variable that is not set. It is passed as a plain function
// pointer and cannot capture anything, so the current case reaches it through `environment`, which
// must be set before the call. The returned text belongs to that case's map.
const char* from_table(const char* name) {
  const auto it = environment->find(name);
  return it == environment->end() ? nullptr : it->second.c_str();
}

TEST(ProxyChoice, FollowsTheVariablesAsCurlReadsThem) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* scheme;
    const char* host;
    const char* proxy;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {{}, "http", "site.example", ""},
      {{{"http_proxy", p}}, "http", "site.example", "http://proxy:3128"},
      {{{"HTTP_PROXY", p}}, "http", "site.example", ""},  // never read in upper case
      {{{"http_proxy", p}}, "https", "site.example", ""},
      {{{"HTTPS_PROXY", p}}, "https", "site.example", "http://proxy:3128"},
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https", "x", "http://a:1"},
      {{{"ALL_PROXY", p}}, "http", "site.example", "http://proxy:3128"},
      {{{"http_proxy", p}, {"all_proxy", "http://other:1"}}, "http", "x", "http://proxy:3128"},
      {{{"http_proxy", p}, {"no_proxy", "*"}}, "http", "site.example", ""},
      {{{"http_proxy", p}, {"no_proxy", "example"}}, "http", "site.example", ""},
      {{{"http_proxy", p}, {"no_proxy", ".example"}}, "http", "site.example", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "other.org, Site.Example"}}, "http", "site.example", ""},
      {{{"http_proxy", p}, {"no_proxy", "te.example"}},
       "http",
       "site.example",
       "http://proxy:3128"},
      {{{"http_proxy", p}, {"no_proxy", "127.0.0.0/8"}}, "http", "127.1.2.3", ""},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http", "127.1.2.3", "http://proxy:3128"},
      {{{"http_proxy", p}, {"no_proxy", "::1"}}, "http", "[::1]", ""},
      {{{"http_proxy", p}, {"no_proxy", "fe80::/10"}}, "http", "[fe80::1]", ""},
  };
  for (const Case& c : cases) {
    environment = &c.variables;
    EXPECT_EQ(proxy_for(c.scheme, c.host, &from_table), c.proxy)
        << c.scheme << "://" << c.host << " with " << c.variables.size() << " variables";
  }
}

}  // namespace
}  // namespace quorvel

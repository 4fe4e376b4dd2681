/*
 * Exercises the in-process HTTP and HTTPS test server over real loopback connections, so that
 * tests built on it can rely on its behaviour. A raw socket client sends exact bytes and compares
 * whole answers for pipelining, IPv4 and IPv6, and shutdown, while libcurl does the TLS handshakes
 * and certificate checks. The handlers run inside the server, which also records the requests and
 * counts the connections. The tests read those records after the client has its answer, or poll
 * for them when no complete answer will come.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/tls_files.h"

namespace quorvel::test {
namespace {

// A blocking client socket connected to the server's loopback port.
class Client {
 public:
  Client(const LocalHttpServer& server, bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(server.port()));
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    // Already in network byte order, so it is copied without a second htons.
    a6.sin6_port = a4.sin_port;
    a6.sin6_addr = in6addr_loopback;
    // The outcome is stored because gtest's fatal assertions cannot be used in a constructor; each
    // test asserts connected() before it sends.
    connected_ = ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0
                      : ::connect(fd_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
  }
  ~Client() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
    // that ends the whole test program. A partial write fails too, as there is no loop to send the
    // rest.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes; gives up after 10 s of silence.
  std::string read_to_end() {
    std::string text;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    // The 10 s start again with each chunk. A time-out, an error and an orderly close all end the
    // loop alike, so callers judge by the text alone.
    while (::poll(&p, 1, 10'000) > 0) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The space after the target stays when the body is empty: "GET /a?x=1 " is 11 bytes, the
// Content-Length expected below.
void echo_handler(const HttpRequest& request, HttpConnection& c) {
  reply(c, 200, "OK", {{"Content-Type", "text/plain"}},
        request.method + " " + request.target + " " + request.body);
}

TEST(LocalHttpServer, ServesPipelinedRequestsOnOneConnectionAndRecordsThem) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    if (ipv6 && !ipv6_loopback_available()) continue;
    LocalHttpServer server(echo_handler, nullptr, ipv6);
    EXPECT_EQ(server.base_url(),
              (ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(server.port()));

    Client client(server, ipv6);
    ASSERT_TRUE(client.connected());
    // Two requests in one write; the second has a body and asks for the connection to
    // end, which is the only way read_to_end() returns before its timeout.
    client.send(
        "GET /a?x=1 HTTP/1.1\r\nHost: example.test\r\nX-Probe:  one \r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nhello");
    EXPECT_EQ(client.read_to_end(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
              "GET /a?x=1 "
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
              "POST /b hello");

    const std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a?x=1");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    // The blanks around "one" in the request are gone, names keep their case and order here, and
    // header() below ignores case.
    EXPECT_EQ(requests[0].headers, (HttpHeaders{{"Host", "example.test"}, {"X-Probe", "one"}}));
    EXPECT_EQ(requests[0].header("x-PROBE"), "one");
    EXPECT_EQ(requests[0].header("Missing"), "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "hello");
    // Both requests must have shared the one connection.
    EXPECT_EQ(server.connections(), 1);
  }
}

size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  // libcurl takes any return value other than the size it passed as a write error and aborts the
  // transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlResult {
  CURLcode code;
  std::string body;
};

// One GET through libcurl with full verification; `ca_file` empty means the system CAs.
CurlResult curl_get(const std::string& url, const std::string& ca_file, curl_slist* resolve) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // This code stands if no handle can be created.
  CurlResult result{CURLE_FAILED_INIT, {}};
  if (!curl) return result;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  // libcurl does not copy the list, so the caller must keep it alive until the transfer is over.
  curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  result.code = curl_easy_perform(curl.get());
  return result;
}

TEST(LocalHttpServer, ServesHttpsWithACertificateTrustedOnlyThroughItsCa) {
  const TlsFiles tls = TlsFiles::make({"localhost", "127.0.0.1"});
  LocalHttpServer server(echo_handler, &tls);
  const std::string port = std::to_string(server.port());
  ASSERT_EQ(server.base_url(), "https://127.0.0.1:" + port);

  // Pins localhost to IPv4, where the server listens.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, ("localhost:" + port + ":127.0.0.1").c_str()),
      curl_slist_free_all);
  for (const std::string& url : {server.base_url() + "/ip", "https://localhost:" + port + "/dns"}) {
    SCOPED_TRACE(url);
    const CurlResult result = curl_get(url, tls.ca_file, resolve.get());
    EXPECT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
    // The part from the last slash is the path, so the first URL must give "GET /ip ".
    EXPECT_EQ(result.body, "GET " + url.substr(url.rfind('/')) + " ");
  }

  // Without the test CA the handshake fails, and no request reaches the handler.
  EXPECT_EQ(curl_get(server.base_url() + "/untrusted", "", nullptr).code,
            CURLE_PEER_FAILED_VERIFICATION);
  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/ip");
  EXPECT_EQ(requests[1].target, "/dns");
  // Each curl_get has its own handle and so its own connection: two answered, plus the one whose
  // handshake failed.
  EXPECT_EQ(server.connections(), 3);
}

// Passes by returning: the destructor must wake a paused handler and drop an idle client.
TEST(LocalHttpServer, StopsWhileAHandlerPausesAndAClientIdles) {
  auto server = std::make_unique<LocalHttpServer>([](const HttpRequest&, HttpConnection& c) {
    // Promises 10 bytes but sends 5, so the client is left in the middle of an answer.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    c.pause(std::chrono::hours(1));
    c.send("67890");  // dropped: the server is stopping
  });
  Client paused(*server, false);
  Client idle(*server, false);
  ASSERT_TRUE(paused.connected() && idle.connected());
  paused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits up to 1000 × 10 ms for the request to be recorded and both connections to be counted;
  // stopping earlier could miss the states under test.
  for (int i = 0; i < 1000 && (server->requests().empty() || server->connections() < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->requests().size(), 1u);

  server.reset();
  // The 5 bytes sent before the stop can still be read after the server is gone, and the missing
  // "67890" shows that the pause was cut short.
  EXPECT_EQ(paused.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  EXPECT_EQ(idle.read_to_end(), "");
}

}  // namespace
}  // namespace quorvel::test

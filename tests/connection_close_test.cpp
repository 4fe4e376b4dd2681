// Closing a connection whose answer is read: what the server sent after the answer (over
// TLS its close_notify, which follows the body) is read first, so that the close ends the
// connection instead of resetting it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_client/connections.h"
#include "http_client/exchange.h"
#include "http_client/response_reader.h"
#include "support/site.h"
#include "support/tls_files.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnectionClose : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionClose, LeavesNothingUnreadAndResetsNothing) {
  const bool tls = GetParam();
  const auto files = test::TlsFiles::make({"127.0.0.1"});
  test::Site site;
  site.routes["/"] = test::page("<p>ok</p>");
  site.serve(tls ? &files : nullptr);
  HttpOptions options;
  if (tls) options.ca_file = files.ca_file;
  {
    Connections connections(options, /*ahead=*/false);
    const std::string origin = origin_of(tls ? "https" : "http", "127.0.0.1", site.server().port());
    const Clock::time_point deadline = Clock::now() + 30s;
    std::string error;
    Connection* connection = connections.take(origin, false, deadline, error);
    ASSERT_NE(connection, nullptr) << error;
    {
      ConnectionWire wire(*connection, connections);
      const ExchangeLimits limits{10s, deadline, Clock::now()};
      ExchangeResult result;
      ASSERT_TRUE(send_request(
          wire, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limits, result));
      ResponseReader reader(1 << 20);
      read_answer(wire, reader, limits, nullptr, result);
      ASSERT_EQ(result.error, "");
      ASSERT_EQ(reader.take_body(), "<p>ok</p>");
    }
    // The server's close (its close_notify over TLS, then its FIN) is on its way once it
    // has sent the answer: wait until the socket shows it, unread.
    pollfd p{connection->socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    connections.release(connection);
  }
  // A bound that only catches a server that never sees the end.
  for (int i = 0; i < 3000 && site.server().ended() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(site.server().ended(), 1);
  EXPECT_EQ(site.server().resets(), 0);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ConnectionClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace quorvel

#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.h"
#include "ftp_scan/control.h"
#include "ftp_scan/reply.h"      // FtpReply and the passive ports, for callers too
#include "ftp_scan/socket_io.h"  // FtpError and the line limit, for callers too

namespace quorvel {

// The customary anonymous password: it names no user and no host.
inline constexpr std::string_view kAnonymousPassword = "anonymous@";

// The most one listing may hold (line ends not counted); a longer one fails like any
// broken listing, so an endless one cannot exhaust memory.
inline constexpr std::size_t kMaxListingBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxListingEntries = 1'000'000;

// What one LIST gave: its lines, or why it failed.
struct Listing {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Our FTP client: one control connection, anonymous login, listings over passive data
// connections, QUIT. Commands and replies are UTF-8 (RFC 2640). Once `stop` is
// requested, every call but leave() throws Interrupted, abandoning any wait.
class FtpClient {
 public:
  explicit FtpClient(double timeout_seconds, const StopRequest* stop = nullptr);

  // Resolves `host`, tries each address in turn on `port`, then reads the welcome
  // reply. An empty host fails without any traffic. Throws FtpError.
  void connect(const std::string& host, int port);
  // USER anonymous, then PASS and ACCT as the server asks. Throws FtpError.
  void login();
  // The lines of "LIST " + path, or the error when the listing failed in any way. The
  // control connection stays in step for the next command where that is possible.
  Listing list(const std::string& path);
  // QUIT, whose reply must begin with 2; the connection is closed either way. Throws
  // FtpError, also when the control connection was lost earlier.
  void quit();
  // After a stop: QUIT, the connection closed once the server has closed its end or
  // after `timeout_ms` (FtpControl::leave). Never throws.
  void leave(int timeout_ms) noexcept;

 private:
  Socket connect_to_server(const std::string& host, int port);
  Socket open_data_connection();
  FtpControl& connected();

  int timeout_ms_;
  const StopRequest* stop_;
  std::optional<FtpControl> control_;
  sockaddr_storage peer_{};  // where data connections go
  socklen_t peer_length_ = 0;
};

}  // namespace quorvel

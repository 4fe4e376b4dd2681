#pragma once

#include <sys/socket.h>

#include <functional>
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

// Whether the walk lists another directory once it has the lines of this listing:
// asked before the listing's final reply is read.
using LookAhead = std::function<bool(const std::vector<std::string>& lines)>;

// Our FTP client: one control connection, anonymous login, listings over passive data
// connections, QUIT. Commands and replies are UTF-8 (RFC 2640). Once `stop` is
// requested, every call but leave() throws Interrupted, abandoning any wait.
//
// A listing costs the round trips it must wait for, no more. The server still receives
// exactly TYPE A, PASV (EPSV over IPv6) and LIST for each directory, one connection, in
// that order, and each reply is judged as before; but TYPE A and PASV go out together,
// and once a listing's lines are in and the walk knows it lists another directory, that
// directory's TYPE A and PASV go out before the listing's final reply is read (vsftpd
// sends that reply a round trip after the data connection's close). Behind 20 ms: 3.1
// round trips a directory against 4.2 (pure-ftpd) and 5.3 (vsftpd) one command at a time.
// A server that does not keep up (a reply out of step, silence, a hang-up while commands
// are in flight) gets one command at a time from then on, on a connection made and
// logged in again once, and the directory is listed again.
class FtpClient {
 public:
  // `pipeline` off: every command waits for the reply to the one before.
  explicit FtpClient(double timeout_seconds, const StopRequest* stop = nullptr,
                     bool pipeline = true);

  // Resolves `host`, tries each address in turn on `port`, then reads the welcome
  // reply. An empty host fails without any traffic. Throws FtpError.
  void connect(const std::string& host, int port);
  // USER anonymous, then PASS and ACCT as the server asks. Throws FtpError.
  void login();
  // The lines of "LIST " + path, or the error when the listing failed in any way. The
  // control connection stays in step for the next command where that is possible.
  // `look_ahead` (may be empty) says whether another listing follows.
  Listing list(const std::string& path, const LookAhead& look_ahead = {});
  // QUIT, whose reply must begin with 2; the connection is closed either way. Throws
  // FtpError, also when the control connection was lost earlier.
  void quit();
  // After a stop: QUIT, the connection closed once the server has closed its end or
  // after `timeout_ms` (FtpControl::leave). Never throws.
  void leave(int timeout_ms) noexcept;

 private:
  Socket connect_to_server(const std::string& host, int port);
  Listing list_once(const std::string& path, const LookAhead& look_ahead);
  // A passive data connection to the port that `reply` names.
  Socket open_data_connection(const FtpReply& reply);
  std::string_view passive_command() const;
  // A new control connection, logged in: false, the connection lost for good, when it
  // cannot be had.
  bool reconnect();
  FtpControl& connected();

  int timeout_ms_;
  const StopRequest* stop_;
  bool pipeline_;
  bool sent_ahead_ = false;  // the next listing's TYPE A and PASV are out already
  std::optional<FtpControl> control_;
  std::string host_;
  int port_ = 0;
  std::string gone_;         // why there is no control connection after a failed reconnect
  sockaddr_storage peer_{};  // where data connections go
  socklen_t peer_length_ = 0;
};

}  // namespace quorvel

#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.h"

namespace quorvel {

// A failure of the FTP exchange, worded for the log: a server's reply exactly as
// received (code first, its lines joined by line breaks), or what went wrong.
class FtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest line taken from either connection, line end excluded. A longer one fails
// the step that reads it, so a hostile server cannot make one line eat all memory.
inline constexpr std::size_t kMaxFtpLineBytes = 16 * 1024;

// The customary anonymous password: it names no user and no host.
inline constexpr std::string_view kAnonymousPassword = "anonymous@";

// Lines from a socket. A line ends at CR LF, at a lone CR or at a lone LF; the end is
// removed, and a last line without an end counts too. Every wait for data is bounded
// by the time-out. Bytes are returned as they came; the caller checks their encoding.
class LineReader {
 public:
  LineReader(int fd, int timeout_ms, const char* timeout_text);

  // The next line, or nothing at the end of the stream. Throws FtpError on a time-out,
  // a receive error or a line longer than kMaxFtpLineBytes.
  std::optional<std::string> next();
  // Whether anything has arrived, or the stream has ended, that no call of next() has
  // returned yet; never waits. Asks the socket too when `look_at_socket`, else looks
  // only at what was received. The LF of a CR LF that ended the last line is no news.
  bool has_pending(bool look_at_socket);

 private:
  void fill();

  int fd_;
  int timeout_ms_;
  const char* timeout_text_;
  std::unique_ptr<char[]> buffer_;  // what was received, [pos_, end_) not yet returned
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool skip_lf_ = false;  // the last line ended at CR: an LF right after it belongs to it
  bool eof_ = false;
};

// One reply of the server, every line of it, joined by "\n", the code leading.
struct FtpReply {
  std::string text;
  bool valid_utf8 = true;
  char kind() const { return text.empty() ? '\0' : text[0]; }
};

// The port named by a reply to PASV ("227 ... (h1,h2,h3,h4,p1,p2)") or to EPSV
// ("229 ... (|||port|)"). Nothing when the reply has another code or names no port.
// The host in a PASV reply is never used: data goes to the control connection's peer.
std::optional<int> pasv_port(const FtpReply& reply);
std::optional<int> epsv_port(const FtpReply& reply);

// Our FTP client: one control connection, anonymous login, listings over passive data
// connections, QUIT. Commands and replies are UTF-8 (RFC 2640).
class FtpClient {
 public:
  explicit FtpClient(double timeout_seconds);

  // Resolves `host`, tries each address in turn on `port`, then reads the welcome
  // reply. An empty host fails without any traffic. Throws FtpError.
  void connect(const std::string& host, int port);
  // USER anonymous, then PASS and ACCT as the server asks. Throws FtpError.
  void login();
  // The lines of "LIST " + path, or nothing when the listing failed in any way. The
  // control connection stays in step for the next command where that is possible.
  std::optional<std::vector<std::string>> list(const std::string& path);
  // QUIT, whose reply must begin with 2; the connection is closed either way. Throws
  // FtpError, also when the control connection was lost earlier.
  void quit();

 private:
  FtpReply command(std::string_view line);
  FtpReply read_reply();      // throws on invalid UTF-8
  FtpReply read_any_reply();  // returns invalid UTF-8 flagged
  std::optional<std::string> next_control_line();
  void send_line(std::string_view line);
  void discard_stale_replies();
  std::vector<std::string> read_listing(int data_fd) const;
  [[noreturn]] void lose_control(const std::string& why);
  void require_control() const;

  int timeout_ms_;
  Socket control_;
  std::optional<LineReader> replies_;
  sockaddr_storage peer_{};
  socklen_t peer_length_ = 0;
  std::string lost_;       // why the control connection can no longer be used
  bool in_doubt_ = false;  // a listing failed since the last one that succeeded
};

}  // namespace quorvel

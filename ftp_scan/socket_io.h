#pragma once

// The lowest layer of the FTP client: TCP connections and lines read from them, every
// wait bounded by a time-out.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/socket.h"

namespace quorvel {

class StopRequest;

// A failure of the FTP exchange, worded for the log: a server's reply exactly as
// received (code first, its lines joined by line breaks), or what went wrong.
class FtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest line taken from either connection, line end excluded. A longer one fails
// the step that reads it, so a hostile server cannot make one line eat all memory.
inline constexpr std::size_t kMaxFtpLineBytes = 16 * 1024;

// The system's text for an errno value.
std::string error_text(int error);

// Waits until `fd` is ready for `events`; false when the time-out ran out first.
// Throws Interrupted as soon as `stop` (which may be null) is requested.
bool wait_for(int fd, short events, int timeout_ms, const StopRequest* stop = nullptr);

// A non-blocking TCP socket connected to `address` within the time-out. Throws
// Interrupted as soon as `stop` is requested.
Socket connect_within(const sockaddr* address, socklen_t length, int timeout_ms,
                      const StopRequest* stop = nullptr);

// Lines from a socket. A line ends at CR LF, at a lone CR or at a lone LF; the end is
// removed, and a last line without an end counts too. Every wait for data is bounded
// by the time-out, and abandoned by a request of `stop` (Interrupted). Bytes are
// returned as they came; the caller checks their encoding.
class LineReader {
 public:
  LineReader(int fd, int timeout_ms, const char* timeout_text, const StopRequest* stop = nullptr);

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
  const StopRequest* stop_;
  std::unique_ptr<char[]> buffer_;  // what was received, [pos_, end_) not yet returned
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool skip_lf_ = false;  // the last line ended at CR: an LF right after it belongs to it
  bool eof_ = false;
};

}  // namespace quorvel

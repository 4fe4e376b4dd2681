#pragma once

#include <string>
#include <string_view>

#include "common/socket.h"
#include "ftp_scan/reply.h"
#include "ftp_scan/socket_io.h"

namespace quorvel {

// The control connection: commands out, replies in, and the one record of where the
// exchange stands. A failure of the connection itself (a time-out, an error, its end, a
// line or reply over the limits, too many unasked replies) loses it: it is closed, and
// every later use throws FtpError with the same text. A request of the stop abandons
// any wait (Interrupted), the connection left as it was.
class FtpControl {
 public:
  // Takes over a connected socket; every wait is bounded by `timeout_ms`.
  FtpControl(Socket socket, int timeout_ms, const StopRequest* stop = nullptr);

  // The next reply, which must be an FTP reply in UTF-8. Throws FtpError.
  FtpReply next_reply();
  // Sends `line`, unasked replies dropped first, and returns next_reply().
  FtpReply command(std::string_view line);

  // Sends the command of a transfer whose data connection is open; its reply must begin
  // with 1. From then on the server owes the final reply. Throws FtpError.
  void begin_transfer(std::string_view line);
  // Reads the final reply once the data connection is closed; it must begin with 2.
  // Throws FtpError.
  void end_transfer();
  // After a failed listing, with its data connection closed: reads the final reply
  // still owed, if any, whatever it says. Until a transfer ends well, the socket is
  // asked for late replies before each command.
  void recover();

  // After a stop: sends QUIT and closes the connection once the server has closed its
  // end, or after `timeout_ms`, whatever came before; a reply owed for an abandoned
  // command is passed over. Never throws, nor watches the stop.
  void leave(int timeout_ms) noexcept;

  bool lost() const { return state_ == State::lost; }

 private:
  enum class State {
    in_step,     // the next reply answers the next command
    reply_owed,  // a transfer has begun; its final reply is still to come
    in_doubt,    // a listing failed; a reply to it may still come late
    lost,        // the connection is closed; lost_ says why
  };

  template <class Step>
  auto io(Step&& step);
  FtpReply receive();
  void send(std::string_view line);
  void drop_stale_replies();

  Socket socket_;
  LineReader lines_;  // reads socket_, and only while it is open
  int timeout_ms_;
  const StopRequest* stop_;
  State state_ = State::in_step;
  std::string lost_;
};

}  // namespace quorvel

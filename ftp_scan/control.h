#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/socket.h"
#include "ftp_scan/reply.h"
#include "ftp_scan/socket_io.h"

namespace quorvel {

// The control connection: commands out, replies in, and the one record of where the
// exchange stands. A failure of the connection itself (a time-out, an error, its end, a
// line or reply over the limits, too many unasked replies, a reply out of step with the
// commands sent ahead) loses it: it is closed, and every later use throws FtpError with
// the same text. A request of the stop abandons any wait (Interrupted), the connection
// left as it was.
//
// Commands may be sent ahead, several at once, before the replies they follow: the
// replies then come in order, after any reply a transfer still owes.
class FtpControl {
 public:
  // Which replies answer a command.
  using Answers = bool (*)(const FtpReply&);

  // Takes over a connected socket; every wait is bounded by `timeout_ms`.
  FtpControl(Socket socket, int timeout_ms, const StopRequest* stop = nullptr);

  // The next reply, which must be an FTP reply in UTF-8. Throws FtpError.
  FtpReply next_reply();
  // Sends `line`, the replies owed to commands sent ahead and unasked replies dropped
  // first, and returns next_reply().
  FtpReply command(std::string_view line);

  // Sends `lines` in one write without waiting for their replies; reply_to() reads them.
  void send_ahead(std::initializer_list<std::string_view> lines);
  // The reply to the first command sent ahead that is still owed one: the next reply
  // that `answers` it, or that is no readable reply at all (the caller judges that).
  // One that answers the command after it instead (`next`, may be null) means the server
  // is out of step: the connection is lost. Others are unasked and dropped.
  FtpReply reply_to(Answers answers, Answers next);

  // Sends the command of a transfer whose data connection is open; its reply must begin
  // with 1. From then on the server owes the final reply. Throws FtpError.
  void begin_transfer(std::string_view line);
  // Reads the final reply once the data connection is closed; it must begin with 2.
  // With commands sent ahead, `final` says which replies answer the transfer and
  // `next` which the first of them. Throws FtpError.
  void end_transfer(Answers final = nullptr, Answers next = nullptr);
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
  // The next reply that answers the command in front (reply_to() without the count).
  FtpReply answer(Answers answers, Answers next);
  // Sends `bytes`, each command ended by CR LF already.
  void send(std::string_view bytes);
  void drop_stale_replies();
  void drop_owed_replies();

  Socket socket_;
  LineReader lines_;  // reads socket_, and only while it is open
  int timeout_ms_;
  const StopRequest* stop_;
  State state_ = State::in_step;
  int owed_ = 0;  // replies owed to commands sent ahead
  std::string lost_;
};

}  // namespace quorvel

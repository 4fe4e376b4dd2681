#pragma once

// Replies of an FTP server: reading a whole reply from the control connection's lines,
// judging it, and the data port that a passive-mode reply names.

#include <optional>
#include <string>

#include "ftp_scan/socket_io.h"

namespace quorvel {

// One reply of the server, every line of it, joined by "\n", the code leading. A first
// line that is no reply at all ("xyz" and then a blank, a hyphen or nothing, the first
// digit 1 to 5, RFC 959 4.2) stands alone, as it came.
struct FtpReply {
  std::string text;
  bool valid_utf8 = true;

  bool is_reply() const;
  // The first digit: 1 begun, 2 done, 3 more wanted, 4 failed for now, 5 failed.
  // '\0' for a line that is no reply.
  char kind() const;
};

// The next whole reply: one line, or from "xyz-" up to the line that begins with "xyz"
// and no hyphen. Throws FtpError when the stream fails or ends first or the reply grows
// past 1 MiB; the stream is out of step with the exchange after that.
FtpReply read_reply(LineReader& lines);

// Throws FtpError, worded for the log, unless `reply` is an FTP reply in UTF-8.
void expect_readable(const FtpReply& reply);
// Throws FtpError(reply.text) unless the reply's first digit is `kind`.
void expect(const FtpReply& reply, char kind);
// Throws FtpError(reply.text) when the reply's first digit says the command failed.
void throw_if_failed(const FtpReply& reply);

// The port named by a reply to PASV ("227 ... (h1,h2,h3,h4,p1,p2)") or to EPSV
// ("229 ... (|||port|)"). Nothing when the reply has another code or names no port.
// The host in a PASV reply is never used: data goes to the control connection's peer.
std::optional<int> pasv_port(const FtpReply& reply);
std::optional<int> epsv_port(const FtpReply& reply);

}  // namespace quorvel

#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/ftp_server.h"

namespace quorvel::test {

// The lines an FTP session carries, as the tests write them: a listing's lines on the
// data connection, and the command lines the walk sends on the control connection.

// Lines of a Unix-style listing, CRLF included: a directory and a file of that name.
std::string dir_line(const std::string& name);
std::string file_line(const std::string& name);
// A listing whose whole text is `data`, sent with the usual 150 and 226 replies.
FtpListing listing_of(std::string data);

using FtpCommands = std::vector<std::string>;

// The anonymous login: USER, then PASS.
FtpCommands login_commands();
// One listing of `path`: TYPE A, the passive command ("PASV" or "EPSV"), LIST.
FtpCommands list_commands(const std::string& path, const std::string& passive = "PASV");
// The parts one after another.
FtpCommands cat(std::initializer_list<FtpCommands> parts);

}  // namespace quorvel::test

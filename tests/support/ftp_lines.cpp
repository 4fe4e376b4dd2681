/*
 * Builds listing lines and command sequences as plain values, which a test can join in the order
 * it needs.
 */
#include "tests/support/ftp_lines.h"

#include <utility>

namespace quorvel::test {

std::string dir_line(const std::string& name) {
  return "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 " + name + "\r\n";
}

std::string file_line(const std::string& name) {
  return "-rw-r--r--    1 ftp      ftp           120 Jan 01 12:00 " + name + "\r\n";
}

FtpListing listing_of(std::string data) {
  // Members not named here keep the defaults that FtpListing declares, among them the replies and
  // the way the data connection ends.
  return {.data = std::move(data)};
}

FtpCommands login_commands() {
  return {"USER anonymous", "PASS anonymous@"};
}

FtpCommands list_commands(const std::string& path, const std::string& passive) {
  return {"TYPE A", passive, "LIST " + path};
}

FtpCommands cat(std::initializer_list<FtpCommands> parts) {
  FtpCommands all;
  for (const FtpCommands& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace quorvel::test

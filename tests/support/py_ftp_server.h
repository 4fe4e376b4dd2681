#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace quorvel::test {

// A real FTP server, Debian's pyftpdlib (python3-pyftpdlib), serving `root` anonymously
// and read-only on `host` ("127.0.0.1" or "::1") for as long as the object lives. It
// writes its script and the record of commands received into `dir`.
class PyFtpServer {
 public:
  // Whether python3 can import pyftpdlib here.
  static bool installed();

  PyFtpServer(const std::filesystem::path& dir, const std::filesystem::path& root,
              const std::string& host);

  // Its port; 0 when it did not name one within ten seconds.
  int port() const { return port_; }
  // Every command line received so far, in order.
  std::vector<std::string> commands() const;

 private:
  std::filesystem::path record_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace quorvel::test

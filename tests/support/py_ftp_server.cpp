/*
 * Runs an FTP server as a Python child process and reads back what clients sent it. The
 * constructor writes the script into `dir`, starts it and learns the port from its first output
 * line. The script and commands() share only the record file: the child appends each command line
 * and flushes it, so the file can be read while the server is still running.
 */
#include "tests/support/py_ftp_server.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>

namespace quorvel::test {

namespace {

namespace fs = std::filesystem;

// Serves `root` anonymously, prints its port, and records every command line received.
constexpr const char* kServerScript = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, host, record = sys.argv[1], sys.argv[2], sys.argv[3]
logging.basicConfig(level=logging.CRITICAL)
log = open(record, "w", encoding="utf-8")

class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        log.write(line + "\n")
        log.flush()
        return super().pre_process_command(line, cmd, arg)

authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
Handler.authorizer = authorizer
server = FTPServer((host, 0), Handler)
print(server.address[1], flush=True)
server.serve_forever()
)";

std::vector<std::string> server_command(const fs::path& dir, const fs::path& root,
                                        const std::string& host, const fs::path& record) {
  const fs::path script = dir / "server.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the child is started.
  std::ofstream(script) << kServerScript;
  return {"/usr/bin/python3", script.string(), root.string(), host, record.string()};
}

}  // namespace

bool PyFtpServer::installed() {
  return run_process({"/usr/bin/python3", "-c", "import pyftpdlib"}).exit_code == 0;
}

// record_ is declared before process_ and so is set first, which the call to server_command()
// relies on. When no line comes in time, read_line() gives "" and atoi() turns that into port 0.
PyFtpServer::PyFtpServer(const fs::path& dir, const fs::path& root, const std::string& host)
    : record_(dir / ("commands-" + host + ".txt")),
      process_(server_command(dir, root, host, record_), "", "/dev/null") {
  // The first line of its output is the port; give it ten seconds to start.
  port_ = std::atoi(process_.read_line(std::chrono::seconds(10)).c_str());
}

std::vector<std::string> PyFtpServer::commands() const {
  std::vector<std::string> lines;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quorvel::test

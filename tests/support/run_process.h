#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::test {

// Waits until `condition` holds, what a process or a server shows, looking every few
// milliseconds; false after 20 s, a bound that only a broken program reaches.
bool eventually(const std::function<bool()>& condition);

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed or did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  long peak_kib = 0;   // its peak resident memory
  std::string out;
  std::string err;
};

// A child process: standard input from /dev/null, standard output and error on pipes
// that the parent reads, or written to a file instead (for example /dev/null or
// /dev/full), or to the parent's own. It starts with no signal blocked and SIGINT and
// SIGTERM at their default action, as from a shell at a terminal, whatever this process
// inherited. The one way the tests start a program, short-lived or a server.
class ChildProcess {
 public:
  // As `stdout_path` or `stderr_path`: the parent's own stream, which the child then
  // writes to directly, as the program run by a user would (a test's log shows it).
  static const std::string kParentsStream;

  // Starts `argv` (argv[0] is the program's path). An empty `stdout_path` or
  // `stderr_path` means a pipe; a file must exist. Throws std::system_error when the
  // program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path = "",
                        const std::string& stderr_path = "");
  // Kills a child that is still running, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line end; "" when the output ended
  // or `limit` passed first. What follows the line stays for finish().
  std::string read_line(std::chrono::milliseconds limit);
  // Stops reading standard output, as a reader at the end of a pipe that goes away.
  void close_stdout();
  // Sends `signal` to the child, as a terminal's Ctrl-C (SIGINT) or kill(1) would.
  void send_signal(int signal);
  // Reads both outputs to their end and waits for the child to exit, killing it once
  // that takes longer than `limit`.
  ProcessResult finish(std::chrono::milliseconds limit);

 private:
  // Reads whatever is ready within `timeout`; false once no pipe is left open.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int pipes_[2] = {-1, -1};  // read ends of standard output and error; -1 once closed
  std::string out_, err_;
};

// Runs a program to its end: ChildProcess(argv, stdout_path).finish(limit).
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(60),
                          const std::string& stdout_path = "");

// Runs quorvel-scan with these arguments.
ProcessResult run_scan_program(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit = std::chrono::seconds(60),
                               const std::string& stdout_path = "");

}  // namespace quorvel::test

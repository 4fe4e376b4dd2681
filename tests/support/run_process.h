#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed or did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with these arguments (argv[0] included), no standard input, and
// collects its output. Killed after `limit`. `stdout_path`, when given, receives the
// standard output instead of the pipe (for example /dev/full).
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(60),
                          const std::string& stdout_path = "");

}  // namespace quorvel::test

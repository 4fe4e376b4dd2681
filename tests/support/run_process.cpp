/*
 * Starts child processes with posix_spawn, collects their output and reaps them. The constructor
 * sets up the streams; read_some() is the one place that reads the pipes, adding to out_ and err_,
 * and both read_line() and finish() are loops around it under a deadline. A pipe end of -1 means
 * closed or never opened, and a pid_ of -1 means there is no child left to signal or reap.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::test {

// The condition is tested before the clock, so it is tried at least once, and one last time after
// the final sleep.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Owns the attributes of one posix_spawn call: no signal blocked, the stop signals at
// their default action (a test run in the background of a script has them ignored).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none, stop_signals;
    sigemptyset(&none);
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &stop_signals);
    // The mask and the default actions set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Owns the file actions of one posix_spawn call.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

const std::string ChildProcess::kParentsStream = "\x01parent's stream";

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call below.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The write ends go to the child only: every end is close-on-exec, and the dup2 onto
  // 1 and 2 makes copies that are not.
  SpawnActions actions;
  int write_ends[2] = {-1, -1};
  const std::string* paths[2] = {&stdout_path, &stderr_path};
  int spawn_error = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  for (int i = 0; i < 2 && spawn_error == 0; ++i) {
    // Compared by content, so a copy of the constant works as well.
    if (*paths[i] == kParentsStream) continue;  // the child keeps what it inherits
    if (!paths[i]->empty()) {
      spawn_error =
          posix_spawn_file_actions_addopen(actions.get(), i + 1, paths[i]->c_str(), O_WRONLY, 0);
      continue;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      spawn_error = errno;
      break;
    }
    pipes_[i] = ends[0];
    write_ends[i] = ends[1];
    // The child's descriptor is i + 1: pipe 0 becomes its standard output, pipe 1 its standard
    // error.
    spawn_error = posix_spawn_file_actions_adddup2(actions.get(), ends[1], i + 1);
  }
  if (spawn_error == 0) {
    const SpawnAttributes attributes;
    spawn_error =
        posix_spawn(&pid_, args[0], actions.get(), attributes.get(), args.data(), environ);
  }
  // The parent must drop its write ends, or the pipes would never reach their end after the child
  // exits.
  for (int& fd : write_ends) close_fd(fd);
  if (spawn_error != 0) {
    pid_ = -1;
    // The destructor does not run when the constructor throws, so the read ends are closed here.
    for (int& fd : pipes_) close_fd(fd);
    throw std::system_error(spawn_error, std::generic_category(), "cannot start " + argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int& fd : pipes_) close_fd(fd);
}

// Both pipes are polled together, so a child that fills one while the parent waits on the other
// cannot block for good. A timeout with a pipe still open returns true, which leaves it to the
// caller to check its deadline.
bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{pipes_[0], POLLIN, 0}, {pipes_[1], POLLIN, 0}};
  if (pipes_[0] < 0 && pipes_[1] < 0) return false;
  const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(timeout.count(), 0)));
  if (n < 0 && errno != EINTR) return false;
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2 && n > 0; ++i) {
    // poll() skips negative descriptors, so a closed pipe needs no special case above.
    if (pipes_[i] < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(pipes_[i], buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close_fd(pipes_[i]);
    }
  }
  return pipes_[0] >= 0 || pipes_[1] >= 0;
}

// Searches what is already buffered before reading. With "21\nrea" in out_ it returns "21" and
// keeps "rea". A last line without a line end gives "", but its text stays in out_.
std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = out_.find('\n')) == std::string::npos) {
    const auto left = left_until(deadline);
    if (left.count() <= 0 || pipes_[0] < 0 || !read_some(left)) return "";
  }
  std::string line = out_.substr(0, end);
  out_.erase(0, end + 1);
  return line;
}

void ChildProcess::close_stdout() {
  close_fd(pipes_[0]);
}

void ChildProcess::send_signal(int signal) {
  // The check matters: kill() with -1 would signal every process this one may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// One deadline covers both phases. With a limit of 60 s and outputs that end after 59 s, the child
// has 1 s left to exit before it is killed.
ProcessResult ChildProcess::finish(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (left_until(deadline).count() > 0 && read_some(left_until(deadline))) {
  }
  // The outputs have ended (or were never piped): the exit, too, must come in time.
  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  // WNOHANG returns 0 while the child runs, so the loop looks every 5 ms. wait4() is used because
  // it also reports the child's resource usage.
  while (pid_ > 0 && (waited = ::wait4(pid_, &status, WNOHANG, &usage)) <= 0) {
    if (waited < 0 && errno != EINTR) break;
    if (left_until(deadline).count() <= 0) {
      ::kill(pid_, SIGKILL);
      // Blocks without a limit, as SIGKILL cannot be caught or ignored.
      waited = ::wait4(pid_, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult result;
  if (pid_ > 0 && waited == pid_) {
    result.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  // The child is reaped and its pid may be reused, so the destructor and send_signal() must not
  // touch it again.
  pid_ = -1;
  for (int& fd : pipes_) close_fd(fd);
  result.out = std::move(out_);
  result.err = std::move(err_);
  return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::string& stdout_path) {
  return ChildProcess(argv, stdout_path).finish(limit);
}

ProcessResult run_scan_program(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const std::string& stdout_path) {
  std::vector<std::string> argv{QUORVEL_SCAN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, limit, stdout_path);
}

}  // namespace quorvel::test

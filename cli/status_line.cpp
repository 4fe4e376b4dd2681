/*
 * A worker thread redraws the line each tick. It holds the mutex except while it waits, so
 * around_output and the destructor reach the terminal only between two draws. That mutex also
 * guards shown_, which tells whether there is a line to erase, and stopping_, which ends the loop.
 */
#include "cli/status_line.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace quorvel::cli {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::string_view kEraseLine = "\r\033[K";

// Standard error is unbuffered by nature; a line that cannot be written is not retried.
void write_err(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

StatusLine::StatusLine(const Progress& progress)
    : progress_(progress), thread_([this] { run(); }) {}

StatusLine::~StatusLine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_one();
  // Joined with the mutex released: run() must take it again to leave its wait, so joining under
  // it would deadlock.
  thread_.join();
  std::lock_guard lock(mutex_);
  erase();
}

void StatusLine::run() {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: false after a plain tick, which draws, true once
  // stopping_ is set, which ends the loop without another draw.
  while (!stop_.wait_for(lock, kTick, [this] { return stopping_; })) {
    // Drawn over the old text, then the rest of the line cleared: no flicker.
    write_err("\r" + text() + "\033[K");
    shown_ = true;
  }
}

void StatusLine::erase() {
  if (shown_) write_err(kEraseLine);
  shown_ = false;
}

std::string StatusLine::text() const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const auto whole = static_cast<long>(seconds);
  char clock[32];
  // Minutes never roll over into hours: 125 seconds give "2:05", 3700 give "61:40".
  std::snprintf(clock, sizeof clock, "%ld:%02ld", whole / 60, whole % 60);
  const std::size_t requests = progress_.requests, found = progress_.found;
  const std::size_t failed = progress_.failed;
  char line[160];
  if (progress_.ftp) {
    std::snprintf(line, sizeof line, "%zu directories listed, %zu files found, %zu failed, %s",
                  requests, found, failed, clock);
  } else {
    std::snprintf(line, sizeof line,
                  "%zu pages requested, %zu addresses found, %zu failed, %.1f pages/s, %s",
                  requests, found, failed, seconds > 0 ? requests / seconds : 0.0, clock);
  }
  return line;
}

}  // namespace quorvel::cli

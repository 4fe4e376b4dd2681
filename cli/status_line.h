#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::cli {

// The counts a status line shows: written by the scan's thread, read by the line's.
struct Progress {
  std::atomic<bool> ftp{false};
  std::atomic<std::size_t> requests{0};  // web requests, or FTP listings
  std::atomic<std::size_t> found{0};     // same-site addresses, or FTP files
  std::atomic<std::size_t> failed{0};    // failed requests or listings, and failure lines
};

// One line on standard error, a terminal, rewritten in place about ten times a second
// from `progress` while the object lives and erased when it goes, so that the terminal
// is left clean. A thread of its own writes it, so that its clock goes on while the
// scan waits for the network.
class StatusLine {
 public:
  explicit StatusLine(const Progress& progress);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Runs `write`, which writes to the same terminal, with the line out of its way; the
  // next tick draws it again below.
  template <class Write>
  void around_output(Write write) {
    std::lock_guard lock(mutex_);
    erase();
    write();
  }

 private:
  void run();
  void erase();  // with mutex_ held
  std::string text() const;

  const Progress& progress_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool shown_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace quorvel::cli

/*
 * Connects TCP sockets and cuts received bytes into lines, polling the socket together with the
 * stop request's descriptor where one is given. connect_within() and LineReader::fill() try the
 * system call first and turn to wait_for() only when it cannot finish at once. LineReader keeps
 * one buffer between calls. fill() overwrites it from the start, so next() and has_pending() call
 * it only once pos_ has reached end_.
 */
#include "ftp_scan/socket_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/stop_request.h"

namespace quorvel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

constexpr const char* kConnectTimeout = "连接超时";
constexpr const char* kLineTooLong = "行过长";

}  // namespace

std::string error_text(int error) {
  return std::strerror(error);
}

bool wait_for(int fd, short events, int timeout_ms, const StopRequest* stop) {
  pollfd p[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  for (;;) {
    check_stop(stop);
    const int n = ::poll(p, stop ? 2 : 1, timeout_ms);
    // A stop request can also make poll() return a positive count, so it is looked at before n is
    // taken to mean that fd is ready.
    check_stop(stop);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw FtpError(error_text(errno));
  }
}

Socket connect_within(const sockaddr* address, socklen_t length, int timeout_ms,
                      const StopRequest* stop) {
  Socket s(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) throw FtpError(error_text(errno));
  if (::connect(s.fd(), address, length) != 0) {
    if (errno != EINPROGRESS) throw FtpError(error_text(errno));
    // The socket turns writable when the pending connect ends, whether it succeeded or failed;
    // SO_ERROR tells which.
    if (!wait_for(s.fd(), POLLOUT, timeout_ms, stop)) throw FtpError(kConnectTimeout);
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) throw FtpError(error_text(error));
  }
  return s;
}

LineReader::LineReader(int fd, int timeout_ms, const char* timeout_text, const StopRequest* stop)
    : fd_(fd),
      timeout_ms_(timeout_ms),
      timeout_text_(timeout_text),
      stop_(stop),
      buffer_(std::make_unique_for_overwrite<char[]>(kReadChunk)) {}

void LineReader::fill() {
  pos_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer_.get(), kReadChunk, MSG_DONTWAIT);
    if (n >= 0) {
      end_ = static_cast<std::size_t>(n);
      eof_ = n == 0;
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_, POLLIN, timeout_ms_, stop_)) throw FtpError(timeout_text_);
    } else if (errno != EINTR) {
      throw FtpError(error_text(errno));
    }
  }
}

std::optional<std::string> LineReader::next() {
  std::string line;
  bool started = false;
  for (;;) {
    // The last line was returned at its CR without waiting for an LF, which may come with a later
    // receive. Dropped here, it does not end an empty line of its own.
    if (skip_lf_ && pos_ < end_) {
      if (buffer_[pos_] == '\n') ++pos_;
      skip_lf_ = false;
    }
    const std::string_view rest(buffer_.get() + pos_, end_ - pos_);
    const std::size_t end = rest.find_first_of("\r\n");
    if (end != std::string_view::npos) {
      if (line.size() + end > kMaxFtpLineBytes) throw FtpError(kLineTooLong);
      line.append(rest.substr(0, end));
      skip_lf_ = rest[end] == '\r';
      pos_ += end + 1;
      return line;
    }
    // Checked before the append, so the line never outgrows the limit: 16000 bytes held and 500
    // more make 16500, over 16384.
    if (line.size() + rest.size() > kMaxFtpLineBytes) throw FtpError(kLineTooLong);
    line.append(rest);
    started = started || !rest.empty();
    pos_ = end_;
    if (eof_) {
      if (!started) return std::nullopt;
      return line;
    }
    fill();
  }
}

bool LineReader::has_pending(bool look_at_socket) {
  for (;;) {
    if (skip_lf_ && pos_ < end_) {
      if (buffer_[pos_] == '\n') ++pos_;
      skip_lf_ = false;
    }
    if (pos_ < end_ || eof_) return true;
    // The loop goes round after fill() because the bytes received may be just the LF that skip_lf_
    // drops, which leaves nothing pending.
    if (!look_at_socket || !wait_for(fd_, POLLIN, 0)) return false;
    fill();
  }
}

}  // namespace quorvel

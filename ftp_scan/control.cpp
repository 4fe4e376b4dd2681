#include "ftp_scan/control.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace quorvel {

namespace {

// Replies that arrive before a command is sent belong to nothing we asked; a server
// that keeps sending them is no longer in step with us.
constexpr int kMaxStaleReplies = 16;

constexpr const char* kReplyTimeout = "等待服务器应答超时";
constexpr const char* kSendTimeout = "发送命令超时";
constexpr const char* kUnaskedReplies = "服务器发送了未请求的应答";
constexpr const char* kOutOfStep = "服务器的应答与命令不符";
constexpr const char* kLeft = "已断开连接";

void send_all(int fd, std::string_view bytes, int timeout_ms, const StopRequest* stop) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, timeout_ms, stop)) throw FtpError(kSendTimeout);
    } else if (n < 0 && errno != EINTR) {
      throw FtpError(error_text(errno));
    }
  }
}

}  // namespace

FtpControl::FtpControl(Socket socket, int timeout_ms, const StopRequest* stop)
    : socket_(std::move(socket)),
      lines_(socket_.fd(), timeout_ms, kReplyTimeout, stop),
      timeout_ms_(timeout_ms),
      stop_(stop) {}

// Every read and write of the connection runs through here: a step that fails leaves
// the exchange at a point we cannot know, so nothing more is said on it.
template <class Step>
auto FtpControl::io(Step&& step) {
  if (state_ == State::lost) throw FtpError(lost_);
  try {
    return step();
  } catch (const FtpError& e) {
    state_ = State::lost;
    lost_ = e.what();
    socket_.reset();
    throw;
  }
}

FtpReply FtpControl::receive() {
  return io([this] { return read_reply(lines_); });
}

void FtpControl::send(std::string_view bytes) {
  io([&] {
    // Replies still owed are no unasked ones, nor is what follows them.
    if (owed_ == 0 && state_ != State::reply_owed) drop_stale_replies();
    send_all(socket_.fd(), bytes, timeout_ms_, stop_);
  });
}

void FtpControl::send_ahead(std::initializer_list<std::string_view> lines) {
  std::string bytes;
  for (const std::string_view line : lines) bytes.append(line).append("\r\n");
  send(bytes);
  owed_ += static_cast<int>(lines.size());
}

FtpReply FtpControl::reply_to(Answers answers, Answers next) {
  --owed_;
  return answer(answers, next);
}

FtpReply FtpControl::answer(Answers answers, Answers next) {
  for (int unasked = 0;; ++unasked) {
    FtpReply reply = receive();
    if (answers(reply) || !reply.is_reply() || !reply.valid_utf8) return reply;
    io([&] {
      if (next && next(reply)) throw FtpError(kOutOfStep);
      if (unasked == kMaxStaleReplies) throw FtpError(kUnaskedReplies);
    });
  }
}

void FtpControl::drop_owed_replies() {
  while (owed_ > 0) {
    --owed_;
    receive();
  }
}

// A server speaks only when spoken to, so a reply that is already waiting before a
// command goes out answers something earlier (a listing that failed, a server that
// answers twice). Dropping it keeps the next command and its reply together. What has
// been received is always looked at; the socket only while a failed listing leaves
// doubt, since asking it costs a system call per command.
void FtpControl::drop_stale_replies() {
  const bool look_at_socket = state_ == State::in_doubt;
  for (int stale = 0; lines_.has_pending(look_at_socket); ++stale) {
    if (stale == kMaxStaleReplies) throw FtpError(kUnaskedReplies);
    read_reply(lines_);
  }
}

FtpReply FtpControl::next_reply() {
  FtpReply reply = receive();
  expect_readable(reply);
  return reply;
}

FtpReply FtpControl::command(std::string_view line) {
  drop_owed_replies();
  send(std::string(line) + "\r\n");
  return next_reply();
}

void FtpControl::begin_transfer(std::string_view line) {
  send(std::string(line) + "\r\n");
  const FtpReply reply = receive();
  expect(reply, '1');
  // Owed whatever else is wrong with this reply: the server has begun.
  state_ = State::reply_owed;
  expect_readable(reply);
}

void FtpControl::end_transfer(Answers final, Answers next) {
  const FtpReply reply = final ? answer(final, next) : receive();
  state_ = State::in_doubt;  // nothing owed now; in step only when the transfer ended well
  expect_readable(reply);
  expect(reply, '2');
  state_ = State::in_step;
}

void FtpControl::recover() {
  if (state_ == State::reply_owed) {
    // Read only to stay in step: the listing has failed already, and io() records a loss.
    try {
      receive();
    } catch (const FtpError&) {
    }
  }
  if (state_ != State::lost) state_ = State::in_doubt;
}

void FtpControl::leave(int timeout_ms) noexcept {
  if (state_ == State::lost) return;
  state_ = State::lost;
  lost_ = kLeft;
  // The command fits any socket buffer: one send, without waiting.
  if (::send(socket_.fd(), "QUIT\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT) == 6) {
    // Whatever comes is dropped: the abandoned command's replies, then QUIT's. The server
    // closes the connection once it has answered QUIT (RFC 959), which is the end looked
    // for; a reply's text would tell nothing more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{socket_.fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
      const ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
  }
  socket_.reset();
}

}  // namespace quorvel

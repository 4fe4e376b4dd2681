#include "ftp_scan/client.h"

#include "common/host_name.h"
#include "common/utf8.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace quorvel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A reply of many lines is bounded as a whole too, for the same reason as one line.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// Replies that arrive before a command is sent belong to nothing we asked; a server
// that keeps sending them is no longer in step with us.
constexpr int kMaxStaleReplies = 16;

constexpr const char* kReplyTimeout = "等待服务器应答超时";
constexpr const char* kDataTimeout = "等待数据超时";

std::string system_error(int error) {
  return std::strerror(error);
}

// Waits until `fd` is ready for `events`; false when the time-out ran out first.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw FtpError(system_error(errno));
  }
}

std::string numeric_host(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = "";
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return text;
}

// Connects a non-blocking TCP socket within the time-out.
Socket connect_within(const sockaddr* address, socklen_t length, int timeout_ms) {
  Socket s(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) throw FtpError(system_error(errno));
  if (::connect(s.fd(), address, length) != 0) {
    if (errno != EINPROGRESS) throw FtpError(system_error(errno));
    if (!wait_for(s.fd(), POLLOUT, timeout_ms)) throw FtpError("连接超时");
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) throw FtpError(system_error(error));
  }
  return s;
}

void send_all(int fd, std::string_view bytes, int timeout_ms) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, timeout_ms)) throw FtpError("发送命令超时");
    } else if (n < 0 && errno != EINTR) {
      throw FtpError(system_error(errno));
    }
  }
}

// International host names go to the resolver in their ASCII form.
std::string resolvable_name(const std::string& host) {
  std::optional<std::string> ascii = ascii_host_name(host);
  if (!ascii) throw FtpError("无法解析主机名 " + host + ": 不是有效的国际化域名");
  return *ascii;
}

// "xyz" followed by a blank, a hyphen or nothing, the first digit 1 to 5 (RFC 959 4.2).
bool is_reply_line(std::string_view line) {
  if (line.size() < 3) return false;
  if (line[0] < '1' || line[0] > '5') return false;
  if (line[1] < '0' || line[1] > '9' || line[2] < '0' || line[2] > '9') return false;
  return line.size() == 3 || line[3] == ' ' || line[3] == '-';
}

bool parse_number(std::string_view text, int max, int& value) {
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

}  // namespace

LineReader::LineReader(int fd, int timeout_ms, const char* timeout_text)
    : fd_(fd),
      timeout_ms_(timeout_ms),
      timeout_text_(timeout_text),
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
      if (!wait_for(fd_, POLLIN, timeout_ms_)) throw FtpError(timeout_text_);
    } else if (errno != EINTR) {
      throw FtpError(system_error(errno));
    }
  }
}

std::optional<std::string> LineReader::next() {
  std::string line;
  bool started = false;
  for (;;) {
    if (skip_lf_ && pos_ < end_) {
      if (buffer_[pos_] == '\n') ++pos_;
      skip_lf_ = false;
    }
    const std::string_view rest(buffer_.get() + pos_, end_ - pos_);
    const std::size_t end = rest.find_first_of("\r\n");
    if (end != std::string_view::npos) {
      if (line.size() + end > kMaxFtpLineBytes) throw FtpError("行过长");
      line.append(rest.substr(0, end));
      skip_lf_ = rest[end] == '\r';
      pos_ += end + 1;
      return line;
    }
    if (line.size() + rest.size() > kMaxFtpLineBytes) throw FtpError("行过长");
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
    if (!look_at_socket || !wait_for(fd_, POLLIN, 0)) return false;
    fill();
  }
}

std::optional<int> pasv_port(const FtpReply& reply) {
  if (!reply.text.starts_with("227")) return std::nullopt;
  // Six numbers separated by commas, wherever they stand in the reply.
  const std::string_view text = std::string_view(reply.text).substr(3);
  for (std::size_t start = 0; start < text.size(); ++start) {
    const bool digit = text[start] >= '0' && text[start] <= '9';
    if (!digit || (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9')) continue;
    int numbers[6];
    std::size_t pos = start;
    int count = 0;
    while (count < 6) {
      std::size_t end = pos;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end == pos || !parse_number(text.substr(pos, end - pos), 255, numbers[count])) break;
      ++count;
      if (count < 6) {
        if (end >= text.size() || text[end] != ',') break;
        pos = end + 1;
      }
    }
    if (count == 6) {
      const int port = numbers[4] * 256 + numbers[5];
      if (port == 0) return std::nullopt;
      return port;
    }
  }
  return std::nullopt;
}

std::optional<int> epsv_port(const FtpReply& reply) {
  if (!reply.text.starts_with("229")) return std::nullopt;
  // "(<d><d><d>port<d>)", the delimiter <d> being any one character.
  const std::string_view text = reply.text;
  const std::size_t open = text.find('(', 3);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(')', open + 1);
  if (close == std::string_view::npos || close - open < 6) return std::nullopt;
  const std::string_view inside = text.substr(open + 1, close - open - 1);
  const char d = inside[0];
  if (inside[1] != d || inside[2] != d || inside.back() != d) return std::nullopt;
  int port = 0;
  if (!parse_number(inside.substr(3, inside.size() - 4), 65535, port) || port == 0) {
    return std::nullopt;
  }
  return port;
}

FtpClient::FtpClient(double timeout_seconds)
    : timeout_ms_(static_cast<int>(std::max(1.0, std::ceil(timeout_seconds * 1000)))) {}

void FtpClient::connect(const std::string& host, int port) {
  if (host.empty()) throw FtpError("地址中没有可用的主机名，未建立连接");
  const std::string name = resolvable_name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    throw FtpError("无法解析主机名 " + host + ": " +
                   (rc == EAI_SYSTEM ? system_error(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  std::string failures;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    try {
      control_ = connect_within(a->ai_addr, a->ai_addrlen, timeout_ms_);
      // Commands are short and each waits for its reply: no reason to hold them back.
      const int one = 1;
      setsockopt(control_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::memcpy(&peer_, a->ai_addr, a->ai_addrlen);
      peer_length_ = a->ai_addrlen;
      break;
    } catch (const FtpError& e) {
      if (!failures.empty()) failures += "; ";
      failures += "无法连接 " + numeric_host(a->ai_addr, a->ai_addrlen) + " 端口 " +
                  std::to_string(port) + ": " + e.what();
    }
  }
  if (!control_) throw FtpError(failures.empty() ? "无法连接 " + host : failures);
  replies_.emplace(control_.fd(), timeout_ms_, kReplyTimeout);

  FtpReply welcome = read_reply();
  // "120 ready in nnn minutes" announces the real welcome, which follows.
  if (welcome.kind() == '1') welcome = read_reply();
  if (welcome.kind() != '1' && welcome.kind() != '2' && welcome.kind() != '3') {
    throw FtpError(welcome.text);
  }
}

void FtpClient::login() {
  const auto refused = [](const FtpReply& r) { return r.kind() == '4' || r.kind() == '5'; };
  FtpReply reply = command("USER anonymous");
  if (refused(reply)) throw FtpError(reply.text);
  if (reply.kind() == '3') {
    reply = command("PASS " + std::string(kAnonymousPassword));
    if (refused(reply)) throw FtpError(reply.text);
  }
  if (reply.kind() == '3') {
    reply = command("ACCT ");
    if (refused(reply)) throw FtpError(reply.text);
  }
  if (reply.kind() != '2') throw FtpError(reply.text);
}

std::optional<std::vector<std::string>> FtpClient::list(const std::string& path) {
  if (!lost_.empty() || !control_) return std::nullopt;
  bool final_reply_pending = false;
  try {
    FtpReply reply = command("TYPE A");
    if (reply.kind() == '4' || reply.kind() == '5') throw FtpError(reply.text);

    const bool ipv6 = peer_.ss_family == AF_INET6;
    reply = command(ipv6 ? "EPSV" : "PASV");
    const std::optional<int> port = ipv6 ? epsv_port(reply) : pasv_port(reply);
    if (!port) throw FtpError(reply.text);
    sockaddr_storage address = peer_;
    if (ipv6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(*port));
    } else {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(*port));
    }
    Socket data =
        connect_within(reinterpret_cast<const sockaddr*>(&address), peer_length_, timeout_ms_);

    discard_stale_replies();
    send_line("LIST " + path);
    reply = read_any_reply();
    if (reply.kind() != '1') throw FtpError(reply.text);
    final_reply_pending = true;
    if (!reply.valid_utf8) throw FtpError("服务器应答不是有效的 UTF-8");

    std::vector<std::string> lines = read_listing(data.fd());
    data = Socket();
    final_reply_pending = false;
    reply = read_reply();
    if (reply.kind() != '2') throw FtpError(reply.text);
    in_doubt_ = false;
    return lines;
  } catch (const FtpError&) {
    in_doubt_ = true;
    // The data connection is closed by now; the server answers that with the final
    // reply, which has to be read before the next command can be matched to its reply.
    if (final_reply_pending && lost_.empty()) {
      try {
        read_any_reply();
      } catch (const FtpError&) {
      }
    }
    return std::nullopt;
  }
}

void FtpClient::quit() {
  require_control();
  FtpReply reply;
  try {
    reply = command("QUIT");
  } catch (const FtpError&) {
    replies_.reset();
    control_ = Socket();
    throw;
  }
  replies_.reset();
  control_ = Socket();
  if (reply.kind() != '2') throw FtpError(reply.text);
}

void FtpClient::require_control() const {
  if (!lost_.empty()) throw FtpError(lost_);
  if (!control_) throw FtpError("没有连接");
}

void FtpClient::lose_control(const std::string& why) {
  lost_ = why;
  replies_.reset();
  control_ = Socket();
  throw FtpError(why);
}

std::optional<std::string> FtpClient::next_control_line() {
  try {
    return replies_->next();
  } catch (const FtpError& e) {
    lose_control(e.what());
  }
}

FtpReply FtpClient::read_any_reply() {
  require_control();
  const std::optional<std::string> first = next_control_line();
  if (!first) lose_control("服务器关闭了连接");
  if (!is_reply_line(*first)) {
    throw FtpError(utf8::is_valid(*first) ? "服务器的应答不是 FTP 应答: " + *first
                                          : std::string("服务器的应答不是 FTP 应答"));
  }
  FtpReply reply{*first};
  if (first->size() > 3 && (*first)[3] == '-') {
    const std::string_view code = std::string_view(*first).substr(0, 3);
    for (;;) {
      const std::optional<std::string> line = next_control_line();
      if (!line) lose_control("服务器关闭了连接");
      reply.text += '\n';
      reply.text += *line;
      if (reply.text.size() > kMaxReplyBytes) lose_control("服务器应答过长");
      if (line->starts_with(code) && (line->size() == 3 || (*line)[3] != '-')) break;
    }
  }
  reply.valid_utf8 = utf8::is_valid(reply.text);
  return reply;
}

FtpReply FtpClient::read_reply() {
  FtpReply reply = read_any_reply();
  if (!reply.valid_utf8) throw FtpError("服务器应答不是有效的 UTF-8");
  return reply;
}

void FtpClient::send_line(std::string_view line) {
  require_control();
  std::string bytes(line);
  bytes += "\r\n";
  try {
    send_all(control_.fd(), bytes, timeout_ms_);
  } catch (const FtpError& e) {
    lose_control(e.what());
  }
}

// A server speaks only when spoken to, so a reply that is already waiting before a
// command goes out answers something earlier (a listing that failed, a server that
// answers twice). Dropping it keeps the next command and its reply together. What has
// been received is always looked at; the socket only while a failed listing leaves
// doubt, since asking it costs a system call per command.
void FtpClient::discard_stale_replies() {
  require_control();
  for (int stale = 0;; ++stale) {
    bool pending = false;
    try {
      pending = replies_->has_pending(/*look_at_socket=*/in_doubt_);
    } catch (const FtpError& e) {
      lose_control(e.what());
    }
    if (!pending) return;
    if (stale == kMaxStaleReplies) lose_control("服务器发送了未请求的应答");
    try {
      read_any_reply();
    } catch (const FtpError&) {
      if (!lost_.empty()) throw;
    }
  }
}

FtpReply FtpClient::command(std::string_view line) {
  discard_stale_replies();
  send_line(line);
  return read_reply();
}

std::vector<std::string> FtpClient::read_listing(int data_fd) const {
  LineReader reader(data_fd, timeout_ms_, kDataTimeout);
  std::vector<std::string> lines;
  while (std::optional<std::string> line = reader.next()) {
    if (!utf8::is_valid(*line)) throw FtpError("列表不是有效的 UTF-8");
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace quorvel

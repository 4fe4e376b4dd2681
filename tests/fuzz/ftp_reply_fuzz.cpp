// The FTP reply reader on any byte stream, sent through a socket pair into a
// LineReader. The replies read and the way reading ends (the stream's end, a time-out,
// a line or reply over its limit) must be those of a plain model of RFC 959 replies
// and the line rules, however the bytes arrive. Each reply is checked further: its
// size, its code, its UTF-8 flag, and the passive-mode ports read from it.
//
// Input: one byte of flags, then the stream.
//   flag 1: the sender keeps the connection open (the reader then ends by time-out);
//   flag 2: ask has_pending() after every reply;
//   flag 4: in the stream, 0xFF L Nhi Nlo repeats the last L bytes N times (0xFF 0x00
//           is a 0xFF byte), so that long lines and replies of more than 1 MiB are
//           within reach of small inputs. Such streams take milliseconds, so the flag
//           keeps them from slowing down the mutations of all the others.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "common/utf8.h"
#include "ftp_scan/reply.h"
#include "ftp_scan/socket_io.h"
#include "tests/fuzz/check.h"

namespace {

constexpr std::size_t kMaxReply = 1 << 20;
// Enough for one reply over the limit.
constexpr std::size_t kMaxStream = kMaxReply + kMaxReply / 4;
// Replies read from one input at most: a stream of a million empty lines tells no more
// than one of a thousand, and takes seconds.
constexpr std::size_t kMaxReplies = 1000;
// A stream this short is sent whole before reading starts, so that a time-out and
// has_pending() have one right answer; the reader takes it in one receive.
constexpr std::size_t kMaxSentAtOnce = 64 * 1024;

constexpr const char* kTimeout = "fuzz: time-out";
constexpr std::string_view kClosed = "服务器关闭了连接";
constexpr std::string_view kReplyTooLong = "服务器应答过长";
constexpr std::string_view kLineTooLong = "行过长";

std::string expand(std::string_view in) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::string out;
  for (std::size_t i = 0; i < in.size() && out.size() < kMaxStream; ++i) {
    if (byte(i) != 0xFF || i + 3 >= in.size()) {
      out += in[i];
    } else if (byte(i + 1) == 0) {
      out += in[i++];
    } else {
      const std::size_t length = std::min<std::size_t>(byte(i + 1), out.size());
      const std::size_t times = byte(i + 2) * 256u + byte(i + 3);
      const std::string unit = out.substr(out.size() - length);
      for (std::size_t t = 0; t < times && out.size() < kMaxStream; ++t) out += unit;
      i += 3;
    }
  }
  if (out.size() > kMaxStream) out.resize(kMaxStream);
  return out;
}

struct Outcome {
  std::vector<std::string> replies;
  std::string end;  // how reading ended: the error's text; empty after kMaxReplies
  bool operator==(const Outcome&) const = default;
};

struct Expected {
  Outcome outcome;
  std::vector<bool> pending;  // after each reply: whether any bytes are left unread
};

// The model: lines end at CR LF, CR or LF; a last line without an end counts when the
// stream ends; a line over 16 KiB fails; a reply is one line, or from "xyz-" to a line
// that begins with "xyz" and no hyphen; a reply over 1 MiB fails.
class Model {
 public:
  Model(std::string_view stream, bool closed) : s_(stream), closed_(closed) {}

  Expected run() {
    Expected expected;
    while (expected.outcome.replies.size() < kMaxReplies) {
      std::string end;
      std::optional<std::string> reply = next_reply(end);
      if (!reply) {
        expected.outcome.end = end;
        return expected;
      }
      expected.outcome.replies.push_back(std::move(*reply));
      // The LF of a CR LF that ended the last line is nothing new.
      const bool lf_owed = skip_lf_ && pos_ < s_.size() && s_[pos_] == '\n';
      expected.pending.push_back(pos_ + lf_owed < s_.size());
    }
    return expected;
  }

 private:
  // A line, or nothing with `end` set.
  std::optional<std::string_view> next_line(std::string& end) {
    if (skip_lf_ && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    skip_lf_ = false;
    const std::size_t stop = s_.find_first_of("\r\n", pos_);
    const std::size_t length = (stop == s_.npos ? s_.size() : stop) - pos_;
    if (length > quorvel::kMaxFtpLineBytes) {
      end = kLineTooLong;
      return std::nullopt;
    }
    if (stop == s_.npos) {
      if (!closed_) {
        end = kTimeout;
        return std::nullopt;
      }
      if (length == 0) {
        end = kClosed;
        return std::nullopt;
      }
    }
    const std::string_view line = s_.substr(pos_, length);
    pos_ += length;
    if (stop != s_.npos) {
      skip_lf_ = s_[stop] == '\r';
      ++pos_;
    }
    return line;
  }

  static bool is_reply_line(std::string_view line) {
    return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
           line[1] <= '9' && line[2] >= '0' && line[2] <= '9' &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  }

  std::optional<std::string> next_reply(std::string& end) {
    const std::optional<std::string_view> first = next_line(end);
    if (!first) return std::nullopt;
    std::optional<std::string> text(*first);
    if (!is_reply_line(*text) || text->size() == 3 || (*text)[3] != '-') return text;
    const std::string code = text->substr(0, 3);
    for (;;) {
      const std::optional<std::string_view> line = next_line(end);
      if (!line) return std::nullopt;
      *text += '\n';
      *text += *line;
      if (text->size() > kMaxReply) {
        end = kReplyTooLong;
        return std::nullopt;
      }
      if (line->starts_with(code) && (line->size() == 3 || (*line)[3] != '-')) return text;
    }
  }

  std::string_view s_;
  bool closed_;
  std::size_t pos_ = 0;
  bool skip_lf_ = false;
};

void check_reply(const quorvel::FtpReply& reply) {
  FUZZ_REQUIRE(reply.text.size() <= kMaxReply + quorvel::kMaxFtpLineBytes + 1);
  FUZZ_REQUIRE(reply.valid_utf8 == quorvel::utf8::is_valid(reply.text));
  const char kind = reply.kind();
  FUZZ_REQUIRE((kind == '\0') == !reply.is_reply());
  if (kind != '\0') FUZZ_REQUIRE(kind >= '1' && kind <= '5' && kind == reply.text[0]);
  bool readable = true;
  try {
    quorvel::expect_readable(reply);
  } catch (const quorvel::FtpError&) {
    readable = false;
  }
  FUZZ_REQUIRE(readable == (reply.is_reply() && reply.valid_utf8));
  if (const std::optional<int> port = quorvel::pasv_port(reply)) {
    FUZZ_REQUIRE(reply.text.starts_with("227") && *port >= 1 && *port <= 65535);
  }
  if (const std::optional<int> port = quorvel::epsv_port(reply)) {
    FUZZ_REQUIRE(reply.text.starts_with("229") && *port >= 1 && *port <= 65535);
  }
}

bool send_now(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view written = quorvel::fuzz::as_text(data + 1, size - 1);
  const std::string stream = (data[0] & 4) ? expand(written) : std::string(written);
  const bool at_once = stream.size() <= kMaxSentAtOnce;
  const bool hold_open = at_once && (data[0] & 1);
  const bool ask_pending = at_once && (data[0] & 2);

  int fds[2];
  FUZZ_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  quorvel::Socket reader_end(fds[0]);
  quorvel::Socket sender_end(fds[1]);
  std::thread sender;
  if (at_once) {
    FUZZ_REQUIRE(send_now(sender_end.fd(), stream));
    if (!hold_open) sender_end.reset();
  } else {
    // Larger streams go from a thread, in whatever pieces the socket takes; it stops
    // when the reader's end closes.
    sender = std::thread([&stream, fd = sender_end.release()] {
      std::string_view rest = stream;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  const Expected expected = Model(stream, !hold_open).run();

  Outcome actual;
  // A time-out can only be the end of a held-open stream, so it may be short there.
  quorvel::LineReader lines(reader_end.fd(), hold_open ? 1 : 10'000, kTimeout);
  try {
    while (actual.replies.size() < kMaxReplies) {
      const quorvel::FtpReply reply = quorvel::read_reply(lines);
      check_reply(reply);
      actual.replies.push_back(reply.text);
      FUZZ_REQUIRE(actual.replies.size() <= expected.outcome.replies.size());
      if (ask_pending) {
        // Everything sent is in the reader's buffer, so only the stream's end, not yet
        // seen, may be news to has_pending(true) alone.
        const bool left = expected.pending[actual.replies.size() - 1];
        const bool buffered = lines.has_pending(false);
        if (left || hold_open) FUZZ_REQUIRE(buffered == left);
        FUZZ_REQUIRE(lines.has_pending(true) == (left || !hold_open));
      }
    }
  } catch (const quorvel::FtpError& e) {
    actual.end = e.what();
  }
  reader_end.reset();
  if (sender.joinable()) sender.join();
  FUZZ_REQUIRE(actual == expected.outcome);
  return 0;
}

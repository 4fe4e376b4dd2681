/*
 * Gathers the lines of one server reply into an FtpReply, judges it by its code and takes the data
 * port from passive-mode replies. read_reply() throws when the stream fails or ends or the reply
 * grows too long, but returns a malformed or non-UTF-8 reply as it came; expect_readable() turns
 * that into an error. The port parsers throw nothing for a reply they cannot use and return an
 * empty optional, so the caller decides what follows.
 */
#include "ftp_scan/reply.h"

#include <cstddef>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace quorvel {

namespace {

// A reply of many lines is bounded as a whole too, for the same reason as one line.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

constexpr const char* kServerClosed = "服务器关闭了连接";
constexpr const char* kReplyTooLong = "服务器应答过长";
constexpr const char* kNotAReply = "服务器的应答不是 FTP 应答";
constexpr const char* kReplyNotUtf8 = "服务器应答不是有效的 UTF-8";

bool is_reply_line(std::string_view line) {
  if (line.size() < 3) return false;
  if (line[0] < '1' || line[0] > '5') return false;
  if (!is_ascii_digit(line[1]) || !is_ascii_digit(line[2])) return false;
  // The size test comes first, so line[3] is read only when it exists: "230", "230 ok" and
  // "230-ok" pass, "2300" does not.
  return line.size() == 3 || line[3] == ' ' || line[3] == '-';
}

// A reply ends with the stream only when the server goes away in the middle of it.
std::string next_line_of_reply(LineReader& lines) {
  std::optional<std::string> line = lines.next();
  if (!line) throw FtpError(kServerClosed);
  return std::move(*line);
}

bool opens_many_lines(const FtpReply& reply) {
  return reply.is_reply() && reply.text.size() > 3 && reply.text[3] == '-';
}

bool ends_many_lines(std::string_view line, std::string_view code) {
  // The code is three characters long, so a match proves line[3] exists unless the size is 3.
  // After "230-hello", the lines "230-more" and "220 x" continue the reply and "230 done" ends it.
  return line.starts_with(code) && (line.size() == 3 || line[3] != '-');
}

bool parse_number(std::string_view text, int max, int& value) {
  // Five digits at most keep value within 99999, so it cannot overflow; leading zeros count
  // towards the five.
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

}  // namespace

bool FtpReply::is_reply() const {
  return is_reply_line(text);
}

char FtpReply::kind() const {
  return is_reply() ? text[0] : '\0';
}

FtpReply read_reply(LineReader& lines) {
  FtpReply reply{next_line_of_reply(lines)};
  if (opens_many_lines(reply)) {
    const std::string code = reply.text.substr(0, 3);
    for (;;) {
      const std::string line = next_line_of_reply(lines);
      reply.text += '\n';
      reply.text += line;
      if (reply.text.size() > kMaxReplyBytes) throw FtpError(kReplyTooLong);
      if (ends_many_lines(line, code)) break;
    }
  }
  reply.valid_utf8 = utf8::is_valid(reply.text);
  return reply;
}

void expect_readable(const FtpReply& reply) {
  if (!reply.is_reply()) {
    // Quoted only when it can be shown: the log is UTF-8.
    throw FtpError(reply.valid_utf8 ? std::string(kNotAReply) + ": " + reply.text : kNotAReply);
  }
  if (!reply.valid_utf8) throw FtpError(kReplyNotUtf8);
}

void expect(const FtpReply& reply, char kind) {
  if (reply.kind() != kind) throw FtpError(reply.text);
}

void throw_if_failed(const FtpReply& reply) {
  if (reply.kind() == '4' || reply.kind() == '5') throw FtpError(reply.text);
}

std::optional<int> pasv_port(const FtpReply& reply) {
  if (!reply.text.starts_with("227")) return std::nullopt;
  // Six numbers separated by commas, wherever they stand in the reply.
  const std::string_view text = std::string_view(reply.text).substr(3);
  for (std::size_t start = 0; start < text.size(); ++start) {
    // Starts only at the first digit of a number: "1192,168,0,5,4,1" fails at 1192 and must not
    // match from 192.
    if (!is_ascii_digit(text[start]) || (start > 0 && is_ascii_digit(text[start - 1]))) continue;
    int numbers[6];
    std::size_t pos = start;
    int count = 0;
    while (count < 6) {
      std::size_t end = pos;
      while (end < text.size() && is_ascii_digit(text[end])) ++end;
      if (end == pos || !parse_number(text.substr(pos, end - pos), 255, numbers[count])) break;
      ++count;
      if (count < 6) {
        if (end >= text.size() || text[end] != ',') break;
        pos = end + 1;
      }
    }
    if (count == 6) {
      // The high byte comes first: 19,137 gives 19 * 256 + 137 = 5001.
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
  // The shortest form, "(|||1|)", has its brackets 6 apart, so inside holds at least 5 characters
  // and the indexes below stay in range.
  if (close == std::string_view::npos || close - open < 6) return std::nullopt;
  const std::string_view inside = text.substr(open + 1, close - open - 1);
  const char d = inside[0];
  if (inside[1] != d || inside[2] != d || inside.back() != d) return std::nullopt;
  int port = 0;
  // Cuts off three delimiters in front and one behind: "|||6446|" has 8 characters, leaving the 4
  // of "6446".
  if (!parse_number(inside.substr(3, inside.size() - 4), 65535, port) || port == 0) {
    return std::nullopt;
  }
  return port;
}

}  // namespace quorvel

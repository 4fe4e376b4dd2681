// A whole FTP scan against a scripted server on a loopback port, the fuzzer writing
// the script. Whatever the server says, the scan must end its log with the result
// section, list only paths below the start directory, keep every control character out
// of the log, and close every descriptor it opened; and on each control connection the
// commands of a listing must come in their order: PASV right after TYPE A, LIST right
// after them, nothing after QUIT. The client sends commands ahead of the replies they
// follow, so the script's replies meet them in flight; a server that the client finds
// out of step gets a second control connection, which the script's pieces go on to
// answer.
//
// Input: pieces separated by 0xFF bytes. The first is the start path (after
// "ftp://127.0.0.1/"); each later one is the server's next answer:
//   - the welcome, then one piece per command, sent as it is with CR LF added when it
//     does not end a line; a piece that leaves a reply of many lines open is followed
//     at once by the next one, so that the client is not left waiting;
//   - for PASV: a piece beginning with "2" (or an empty one) gets the server's own
//     passive reply with the port of a fresh data listener, any other is the reply;
//   - for LIST: the first reply; when it begins with "1" and a data connection was
//     made, the next piece is the listing, sent on the data connection before it is
//     closed, and the one after it the final reply.
// A piece "\x02" is silence (the client's time-out has to end the wait; on the data
// connection, it is held open until the client gives up), "\x03" hangs up. Silence
// costs a time-out each, so only the first few count; later ones hang up too. When the
// pieces run out, the server hangs up. No line of a piece may begin with 227 or 229,
// so the client never connects anywhere but to the server's own listeners.
//
// An input of odd length gives the scan a state budget of 1 KiB, which a few entries
// spend; one of even length the default.
//
// QUORVEL_FUZZ_SHOW_LOG=1 prints each scan's log, to see what a reproducer does.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/output_log.h"
#include "common/scan_state.h"
#include "common/socket.h"
#include "common/text.h"
#include "common/utf8.h"
#include "ftp_scan/address.h"
#include "ftp_scan/listing.h"
#include "ftp_scan/walk.h"
#include "tests/fuzz/check.h"

namespace {

using quorvel::Socket;

constexpr char kSeparator = '\xFF';
constexpr std::string_view kSilent = "\x02";
constexpr std::string_view kHangUp = "\x03";
// The client's time-out, and the server's bound on any wait of its own (which only a
// broken client could reach).
constexpr double kClientTimeoutSeconds = 0.2;
constexpr int kServerWaitMs = 5000;
constexpr int kMaxSilences = 4;
constexpr std::size_t kSmallStateBytes = 1024;

class StringLog : public quorvel::OutputLog {
 public:
  void scroll_to_end() override {}
  std::string text;

 protected:
  void write_text(std::string_view t) override { text.append(t); }
};

int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  FUZZ_REQUIRE(dir != nullptr);
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kServerWaitMs) > 0;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kServerWaitMs) <= 0) return;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Socket listen_on_loopback(int& port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  FUZZ_REQUIRE(static_cast<bool>(s));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  FUZZ_REQUIRE(::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), length) == 0);
  FUZZ_REQUIRE(::listen(s.fd(), 4) == 0);
  FUZZ_REQUIRE(::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port = ntohs(address.sin_port);
  return s;
}

Socket accept_one(const Socket& listener) {
  if (!wait_readable(listener.fd())) return Socket();
  Socket s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  // Two replies in a row (150, then 226) must not wait for the client's delayed ACK.
  const int one = 1;
  if (s) ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool is_reply_line(std::string_view line) {
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// The server: answers each command line with the script's next pieces.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string_view> pieces, Socket listener)
      : pieces_(std::move(pieces)), listener_(std::move(listener)) {}

  // Serves control connections until `stop` is readable: two at most.
  void run(int stop) {
    for (int connection = 0; connection < 2; ++connection) {
      pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, kServerWaitMs) <= 0 || p[1].revents) return;
      control_ = accept_one(listener_);
      if (!control_) return;
      commands_.emplace_back();
      received_.clear();
      serve();
    }
  }

  // The command lines of each control connection.
  const std::vector<std::vector<std::string>>& commands() const { return commands_; }

 private:
  void serve() {
    // "120 ready in a while" announces the real welcome.
    const std::optional<std::string> welcome = turn(next_piece());
    if (welcome && welcome->starts_with('1') && replies_in_turn_ == 1) turn(next_piece());
    while (control_) {
      const std::optional<std::string> command = read_command();
      if (!command) break;
      if (command->starts_with("PASV") || command->starts_with("EPSV")) {
        passive(command->starts_with("EPSV"));
        continue;  // the client connects next, then sends LIST
      }
      if (command->starts_with("LIST")) {
        list();
      } else {
        turn(next_piece());
      }
      data_listener_.reset();
      passive_pending_ = false;
      if (command->starts_with("QUIT")) break;
    }
    control_.reset();
  }

  std::optional<std::string_view> next_piece() {
    if (next_ == pieces_.size()) return std::nullopt;
    const std::string_view piece = pieces_[next_++];
    if (piece == kSilent && ++silences_ > kMaxSilences) return kHangUp;
    return piece;
  }

  // Sends `piece`, and more pieces while a reply of many lines is left open, in one
  // write. Returns what was sent; nothing after silence or a hang-up.
  std::optional<std::string> turn(std::optional<std::string_view> piece) {
    std::string bytes;
    replies_in_turn_ = 0;
    for (;;) {
      if (!piece || *piece == kHangUp) {
        send_all(control_.fd(), bytes);
        control_.reset();
        return std::nullopt;
      }
      if (*piece == kSilent) {
        send_all(control_.fd(), bytes);
        return std::nullopt;
      }
      bytes += sanitized(*piece);
      if (open_code_.empty()) break;
      piece = next_piece();
    }
    send_all(control_.fd(), bytes);
    return bytes;
  }

  // The piece with CR LF at the end when it has no line end there, and no line that
  // could be read as a passive reply. Follows the replies of many lines as it goes.
  std::string sanitized(std::string_view piece) {
    std::string text(piece);
    if (text.empty() || (text.back() != '\n' && text.back() != '\r')) text += "\r\n";
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find_first_of("\r\n", start);
      std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.starts_with("227") || line.starts_with("229")) text[start + 1] = '0';
      line = std::string_view(text).substr(start, end - start);
      if (open_code_.empty()) {
        if (is_reply_line(line) && line.size() > 3 && line[3] == '-') {
          open_code_ = line.substr(0, 3);
        } else {
          ++replies_in_turn_;
        }
      } else if (line.starts_with(open_code_) && (line.size() == 3 || line[3] != '-')) {
        open_code_.clear();
        ++replies_in_turn_;
      }
      start = end + 1;
      // A CR LF ends one line, not two.
      if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return text;
  }

  std::optional<std::string> read_command() {
    for (;;) {
      if (const std::size_t end = received_.find('\n'); end != std::string::npos) {
        std::string line = received_.substr(0, end);
        received_.erase(0, end + 1);
        if (line.ends_with('\r')) line.pop_back();
        commands_.back().push_back(line);
        return line;
      }
      if (!wait_readable(control_.fd())) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(control_.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void passive(bool extended) {
    const std::optional<std::string_view> piece = next_piece();
    if (!piece || !(piece->empty() || piece->starts_with('2'))) {
      turn(piece);
      return;
    }
    int port = 0;
    data_listener_ = listen_on_loopback(port);
    const std::string reply = extended
                                  ? "229 Extended passive (|||" + std::to_string(port) + "|)\r\n"
                                  : "227 Passive (127,0,0,1," + std::to_string(port / 256) + "," +
                                        std::to_string(port % 256) + ")\r\n";
    send_all(control_.fd(), reply);
    passive_pending_ = true;
  }

  void list() {
    const bool passive = std::exchange(passive_pending_, false);
    const std::optional<std::string_view> first = next_piece();
    if (!passive || !first || !first->starts_with('1')) {
      turn(first);
      return;
    }
    Socket data = accept_one(data_listener_);
    data_listener_.reset();
    if (!turn(first) || !control_) return;
    const std::optional<std::string_view> listing = next_piece();
    if (!listing || *listing == kHangUp) {
      control_.reset();
      return;
    }
    if (*listing == kSilent) {
      // Held open until the client gives up on it.
      char byte;
      while (data && wait_readable(data.fd()) && ::recv(data.fd(), &byte, 1, 0) > 0) {
      }
    } else if (data) {
      send_all(data.fd(), *listing);
    }
    data.reset();
    turn(next_piece());
  }

  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
  Socket listener_;
  Socket control_;
  Socket data_listener_;
  bool passive_pending_ = false;
  std::string received_;
  std::vector<std::vector<std::string>> commands_;
  std::string open_code_;  // the code of a reply of many lines not yet ended
  int replies_in_turn_ = 0;
  int silences_ = 0;
};

std::vector<std::string_view> split_pieces(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t separator = input.find(kSeparator);
    pieces.push_back(input.substr(0, separator));
    if (separator == input.npos) return pieces;
    input.remove_prefix(separator + 1);
  }
}

// The result section at the end of the log: its lines, or nothing when it is not there
// in its exact form.
std::optional<std::vector<std::string>> result_lines(std::string_view log) {
  constexpr std::string_view kTotal = "\n\n总计 ";
  constexpr std::string_view kHeading = "\n=== FTP 结果 ===\n";
  if (!log.ends_with(" 项\n")) return std::nullopt;
  const std::size_t total = log.rfind(kTotal);
  if (total == log.npos) return std::nullopt;
  const std::string_view number =
      log.substr(total + kTotal.size(), log.size() - 5 - total - kTotal.size());
  if (number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t count = std::stoul(std::string(number));
  std::vector<std::string> lines;
  std::size_t end = total + 1;  // after the last line's end
  while (count-- > 0) {
    if (end < 2) return std::nullopt;
    const std::size_t begin = log.rfind('\n', end - 2) + 1;
    if (begin == 0) return std::nullopt;
    lines.emplace(lines.begin(), log.substr(begin, end - 1 - begin));
    end = begin;
  }
  if (end < kHeading.size() || log.substr(end - kHeading.size(), kHeading.size()) != kHeading) {
    return std::nullopt;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> pieces = split_pieces(quorvel::fuzz::as_text(data, size));
  // Typed addresses reach the stage with their controls encoded.
  std::string url = "ftp://127.0.0.1/" + std::string(pieces.front());
  quorvel::encode_controls(url);
  pieces.erase(pieces.begin());

  const int descriptors_before = open_descriptors();
  quorvel::clear_scan_state();
  StringLog log;
  {
    int port = 0;
    Socket listener = listen_on_loopback(port);
    ScriptedServer server(std::move(pieces), std::move(listener));
    int stop[2];
    FUZZ_REQUIRE(::pipe2(stop, O_CLOEXEC) == 0);
    std::thread server_thread([&server, &stop] { server.run(stop[0]); });
    quorvel::run_ftp_scan(url, log, {.timeout_seconds = kClientTimeoutSeconds, .port = port},
                          size % 2 ? kSmallStateBytes : quorvel::kDefaultMaxStateBytes);
    FUZZ_REQUIRE(::write(stop[1], "", 1) == 1);
    server_thread.join();
    ::close(stop[0]);
    ::close(stop[1]);
    for (const std::vector<std::string>& commands : server.commands()) {
      for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        if (command == "PASV" || command == "EPSV") {
          FUZZ_REQUIRE(i >= 1 && commands[i - 1] == "TYPE A");
        } else if (command.starts_with("LIST ")) {
          FUZZ_REQUIRE(i >= 2 && commands[i - 2] == "TYPE A" &&
                       (commands[i - 1] == "PASV" || commands[i - 1] == "EPSV"));
        }
        if (command == "QUIT") FUZZ_REQUIRE(i + 1 == commands.size());
      }
    }
  }
  FUZZ_REQUIRE(open_descriptors() == descriptors_before);
  static const bool show_log = std::getenv("QUORVEL_FUZZ_SHOW_LOG") != nullptr;
  if (show_log) std::fprintf(stderr, "%s", log.text.c_str());

  // The header, then the connect line.
  FUZZ_REQUIRE(log.text.starts_with("开始扫描 FTP: " + url + "\n\n[FTP] 连接: 127.0.0.1\n"));

  // Whatever the server said, no control character reaches the log.
  FUZZ_REQUIRE(quorvel::fuzz::free_of_controls(log.text));

  // The result section: the files found, sorted by their names, each shown printable,
  // and their number.
  const std::optional<std::vector<std::string>> lines = result_lines(log.text);
  FUZZ_REQUIRE(lines.has_value());
  std::vector<std::string> files = quorvel::ftp_files;
  std::sort(files.begin(), files.end());
  std::vector<std::string> shown;
  for (const std::string& file : files) shown.push_back(quorvel::printable(file));
  FUZZ_REQUIRE(*lines == shown);

  // Each below the start directory, and valid UTF-8 when the start path is.
  const std::string start = quorvel::split_ftp_address(url).start_path;
  const std::string prefix = std::string(quorvel::without_trailing_slashes(start)) + "/";
  const bool valid_start = quorvel::utf8::is_valid(start);
  for (const std::string& file : files) {
    FUZZ_REQUIRE(file.starts_with(prefix) && file.size() > prefix.size());
    if (valid_start) FUZZ_REQUIRE(quorvel::utf8::is_valid(file));
  }
  quorvel::clear_scan_state();
  return 0;
}

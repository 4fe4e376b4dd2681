// Two measurements of an FTP walk, for bench/run.
//
//   ftp_bench [--pipelined] HOST PORT DIRECTORY_FILE
// The protocol cost of a walk, as a floor to measure the walk against: a bare client
// that logs in anonymously and, for each directory named in a file (one path a line),
// sends only TYPE A, PASV and LIST, reads the listing to its end and its final reply,
// and looks at nothing. Prints the directories listed and the seconds taken. Each
// command waits for the reply to the one before; with --pipelined, TYPE A and PASV go
// out together, and the next directory's as soon as a listing's lines are in, before
// its final reply: the floor of a client that waits only where it needs an answer.
//
//   ftp_bench --walk PORT URL
// The walk itself, in process: run_ftp_scan into a log that only counts, so neither
// the start of a process nor writing the report is measured. Prints the appends made
// and the seconds taken.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/output_log.h"
#include "common/scan_state.h"
#include "ftp_scan/walk.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

int connect_to(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("connect failed");
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class Control {
 public:
  explicit Control(const sockaddr_in& address) : socket_(connect_to(address)) {}

  // One whole reply, multi-line ones included; returns its last line.
  std::string reply() {
    std::string line = read_line();
    if (line.size() > 3 && line[3] == '-') {
      const std::string code = line.substr(0, 3);
      do line = read_line();
      while (!(line.compare(0, 3, code) == 0 && (line.size() == 3 || line[3] != '-')));
    }
    return line;
  }
  // Sends `text` (command lines, each ended by CR LF) without waiting for a reply.
  void send(const std::string& text) {
    if (::send(socket_.fd(), text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
      fail("send failed");
    }
  }
  std::string command(const std::string& text) {
    send(text + "\r\n");
    return reply();
  }

 private:
  std::string read_line() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) fail("control connection closed");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  Socket socket_;
  std::string buffer_;
};

int pasv_port(const std::string& reply) {
  const size_t open = reply.find('(');
  int n[6];
  if (reply.compare(0, 3, "227") != 0 || open == std::string::npos ||
      std::sscanf(reply.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4],
                  &n[5]) != 6) {
    fail("bad PASV reply: " + reply);
  }
  return n[4] * 256 + n[5];
}

class CountingLog : public quorvel::OutputLog {
 public:
  void scroll_to_end() override {}
  size_t appends = 0;

 protected:
  void write_text(std::string_view) override { ++appends; }
};

int walk(const char* port, const char* url) {
  CountingLog log;
  quorvel::clear_scan_state();
  const auto start = std::chrono::steady_clock::now();
  quorvel::run_ftp_scan(url, log, quorvel::FtpOptions{10, std::atoi(port)});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu appends, %zu files, %.3f s\n", log.appends, quorvel::ftp_files.size(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--walk") return walk(argv[2], argv[3]);
  const bool pipelined = argc == 5 && std::string(argv[1]) == "--pipelined";
  if (pipelined) {
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: ftp_bench [--pipelined] HOST PORT DIRECTORY_FILE | "
                 "ftp_bench --walk PORT URL\n");
    return 2;
  }
  std::vector<std::string> directories;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) directories.push_back(line);

  try {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) fail("HOST must be IPv4");

    const auto start = std::chrono::steady_clock::now();
    Control control(address);
    control.reply();
    if (control.command("USER anonymous")[0] == '3') control.command("PASS anonymous@");
    size_t bytes = 0;
    bool sent_ahead = false;
    for (size_t i = 0; i < directories.size(); ++i) {
      std::string passive;
      if (pipelined) {
        if (!sent_ahead) control.send("TYPE A\r\nPASV\r\n");
        control.reply();
        passive = control.reply();
      } else {
        control.command("TYPE A");
        passive = control.command("PASV");
      }
      sockaddr_in data_address = address;
      data_address.sin_port = htons(static_cast<uint16_t>(pasv_port(passive)));
      auto data = std::make_unique<Socket>(connect_to(data_address));
      if (control.command("LIST " + directories[i])[0] != '1') {
        fail("LIST refused: " + directories[i]);
      }
      char chunk[65536];
      for (ssize_t n; (n = ::recv(data->fd(), chunk, sizeof chunk, 0)) > 0;) bytes += n;
      if (pipelined) {
        data.reset();
        sent_ahead = i + 1 < directories.size();
        if (sent_ahead) control.send("TYPE A\r\nPASV\r\n");
      }
      control.reply();
    }
    control.command("QUIT");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu directories, %zu listing bytes, %.3f s\n", directories.size(), bytes, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ftp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

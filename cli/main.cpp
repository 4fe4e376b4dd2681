// quorvel-scan: runs one scan without a window and writes the log to stdout.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/scan_state.h"
#include "scan/dispatch.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvel-scan [--timeout SECONDS] [--max-time SECONDS] [--max-state MIB]\n"
    "                    [--ftp-port PORT] [--cacert FILE] [--resolve HOST:PORT:ADDRESS]...\n"
    "                    ADDRESS\n"
    "\n"
    "Scans ADDRESS as the window would and writes the log to stdout as it grows.\n"
    "An ftp:// address is walked anonymously; any other is crawled as a web site\n"
    "(\"https://\" is put in front unless it begins with \"http\").\n"
    "\n"
    "  --timeout SECONDS   time-out for connecting and for each wait for data (10)\n"
    "  --max-time SECONDS  limit for one web request, its redirects included (300)\n"
    "  --max-state MIB     memory for the addresses and paths a scan keeps (1024)\n"
    "  --ftp-port PORT     FTP control port (21)\n"
    "  --cacert FILE       PEM bundle of trusted CAs instead of the system store\n"
    "  --resolve H:P:A     connect to address A for host H and port P (repeatable)\n"
    "\n"
    "Exit status: 0 when the report ended with its result section, 1 when the scan\n"
    "failed before that, 2 for a usage error or an empty address.\n";

class StdoutLog : public quorvel::OutputLog {
 public:
  void append(std::string_view text) override {
    // Flushed every time so that progress shows while the scan runs.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      throw std::runtime_error("cannot write to standard output");
    }
  }
  void scroll_to_end() override {}
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double parse_number(std::string_view option, const char* text, double min, double max) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= min && value <= max)) {
    throw UsageError(std::string(option) + " takes a number from " + std::to_string(min) + " to " +
                     std::to_string(max));
  }
  return value;
}

struct Arguments {
  quorvel::ScanOptions options;
  std::string address;
  bool help = false;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  bool have_address = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--timeout") {
      const double seconds = parse_number(arg, value(), 0.001, 86400);
      args.options.http.timeout_seconds = seconds;
      args.options.ftp.timeout_seconds = seconds;
    } else if (arg == "--max-state") {
      const double mib = parse_number(arg, value(), 1, 1 << 30);
      args.options.max_state_bytes = static_cast<std::size_t>(mib * (1 << 20));
    } else if (arg == "--max-time") {
      args.options.http.max_request_seconds = parse_number(arg, value(), 0.001, 86400);
    } else if (arg == "--ftp-port") {
      args.options.ftp.port = static_cast<int>(parse_number(arg, value(), 1, 65535));
    } else if (arg == "--cacert") {
      args.options.http.ca_file = value();
    } else if (arg == "--resolve") {
      args.options.http.resolve.emplace_back(value());
    } else if (arg == "--") {
      if (i + 2 != argc || have_address) throw UsageError("exactly one ADDRESS is needed");
      args.address = argv[++i];
      have_address = true;
    } else if (arg.starts_with("--")) {
      throw UsageError("unknown option " + std::string(arg));
    } else {
      if (have_address) throw UsageError("exactly one ADDRESS is needed");
      args.address = std::string(arg);
      have_address = true;
    }
  }
  if (!args.help && !have_address) throw UsageError("exactly one ADDRESS is needed");
  return args;
}

// A reader that goes away (quorvel-scan URL | head -1) is noticed at once, not at the
// next line, which a slow server may hold back for minutes: the program then ends as
// any writer to a closed pipe does, by SIGPIPE. Only pipes and sockets report it.
void end_when_output_closes() {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) {
    return;
  }
  std::thread([] {
    pollfd p{STDOUT_FILENO, 0, 0};  // no events asked: only POLLERR and POLLHUP wake it
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (p.revents & (POLLERR | POLLHUP)) {
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  try {
    args = parse_arguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "quorvel-scan: %s\n%.*s", e.what(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  if (args.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  StdoutLog log;
  end_when_output_closes();
  try {
    quorvel::clear_scan_state();
    if (quorvel::dispatch_scan(args.address, log, args.options) == quorvel::Dispatch::no_address) {
      std::fputs("请输入 URL！\n", stderr);
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel-scan: scan ended early: %s\n", e.what());
    return 1;
  }
}

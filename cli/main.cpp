// quorvel-scan: runs one scan without a window and writes its report to stdout.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "cli/html_report.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "cli/stop_signals.h"
#include "common/scan_state.h"
#include "common/stop_request.h"
#include "scan/dispatch.h"
#include "scan/heap.h"

namespace {

constexpr int kAllWell = 0;
constexpr int kEndedEarly = 1;
constexpr int kUsageError = 2;
constexpr int kSomethingFailed = 3;

// The file type of standard output (S_IFIFO, S_IFREG and so on); 0 when unknown.
mode_t stdout_type() {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 ? out.st_mode & S_IFMT : 0;
}

// A reader that goes away (quorvel-scan URL | head -1) is noticed at once, not at the
// next line, which a slow server may hold back for minutes: the program then ends as
// any writer to a closed pipe does, by SIGPIPE. Only pipes and sockets report it.
void end_when_output_closes(mode_t type) {
  if (type != S_IFIFO && type != S_IFSOCK) return;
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

// Whether a status line goes to standard error: a terminal, while standard output is
// not (a file or a pipe), unless the command line says otherwise.
bool wants_status_line(quorvel::cli::Arguments::Status status) {
  using Status = quorvel::cli::Arguments::Status;
  if (status == Status::off || !::isatty(STDERR_FILENO)) return false;
  return status == Status::on || !::isatty(STDOUT_FILENO);
}

// Runs the scan into `report`; the exit status.
int run_scan(const quorvel::cli::Arguments& args, quorvel::cli::Report& report) {
  std::optional<quorvel::cli::StatusLine> status_line;
  if (wants_status_line(args.status)) {
    status_line.emplace(report.progress());
    if (::isatty(STDOUT_FILENO)) report.share_terminal_with(&*status_line);
  }
  quorvel::clear_scan_state();
  if (quorvel::dispatch_scan(args.address, report, args.options) == quorvel::Dispatch::no_address) {
    std::fputs("请输入 URL！\n", stderr);
    return kUsageError;
  }
  report.finish();
  status_line.reset();  // erased before the program ends
  return report.tally().anything_failed() ? kSomethingFailed : kAllWell;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  Arguments args;
  try {
    args = parse_arguments(argc, argv);
  } catch (const UsageError& e) {
    const std::string_view synopsis = kUsage.substr(0, kUsage.find('\n') + 1);
    std::fprintf(stderr, "quorvel-scan: %s\n%.*sTry 'quorvel-scan --help' for more.\n", e.what(),
                 static_cast<int>(synopsis.size()), synopsis.data());
    return kUsageError;
  }
  if (args.help || args.version) {
    const std::string_view text = args.help ? kUsage : "quorvel-scan " QUORVEL_VERSION "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? kAllWell : kEndedEarly;
  }
  // The report's buffer: flushed before every wait for the network and at the end.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const mode_t output_type = stdout_type();
  end_when_output_closes(output_type);
  quorvel::tune_heap_for_scans();
  try {
    std::unique_ptr<Report> report;
    switch (args.format) {
      case Arguments::Format::json:
        report = std::make_unique<JsonReport>();
        break;
      case Arguments::Format::csv:
        report = std::make_unique<CsvReport>();
        break;
      case Arguments::Format::html:
        report = std::make_unique<HtmlReport>(quorvel::collected);
        break;
      case Arguments::Format::text:
        report = std::make_unique<TextReport>();
        break;
    }
    if (output_type == S_IFREG) report->write_out_at_intervals();
    std::optional<Sitemap> sitemap;
    if (!args.sitemap.empty()) {
      sitemap.emplace(args.sitemap);
      report->collect_for(&*sitemap);
    }
    // Ctrl-C keeps what was found: the scan ends at once with its result section so far,
    // and the program then ends by the signal. Static: a handler may outlive main.
    static quorvel::StopRequest stop;
    args.options.http.stop = args.options.ftp.stop = &stop;
    int status;
    {
      const StopOnSignals stop_on_signals(stop);
      status = run_scan(args, *report);
    }  // from here on, either signal ends the program at once
    // Also after an interruption or the memory limit: the pages answered so far.
    if (sitemap && status != kUsageError) {
      try {
        sitemap->write(report->start_address());
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quorvel-scan: the sitemap was not written: %s\n", e.what());
        status = kSomethingFailed;
      }
    }
    if (stop.signal() != 0) end_by_signal(stop.signal());
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel-scan: scan ended early: %s\n", e.what());
    return kEndedEarly;
  }
}

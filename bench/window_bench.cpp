// Window benchmark: drives the real window (offscreen) through crawls of local sites
// and compares each scan's time with the same scan through quorvel-scan writing to
// /dev/null. While the window scans, a 1 ms timer on the UI thread measures the longest
// time the event loop was kept from it: the longest stretch during which the window
// could not react. bench/run generates and serves the sites (bench/window_site.py).
//
//   build/bench/window_bench ROUNDS URL LINES [URL LINES]...
//
// The first site is scanned ROUNDS times (medians), each further one once, in order,
// each right after the one before (so a site after a big one measures emptying its log
// too). LINES is the number of lines the site's report must have.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "shell/scan_job.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double headless_seconds(const std::string& url) {
  QProcess scan;
  scan.setStandardOutputFile(QProcess::nullDevice());
  QElapsedTimer t;
  t.start();
  scan.start(QUORVEL_SCAN_BINARY, {QString::fromStdString(url)});
  scan.waitForFinished(-1);
  return t.nsecsElapsed() / 1e9;
}

struct WindowRun {
  double seconds;
  double longest_block_ms;
  long lines;
};

WindowRun window_seconds(QWidget& window, const std::string& url) {
  quorvel::entry->setText(QString::fromStdString(url));
  QEventLoop loop;
  QElapsedTimer since_tick;
  qint64 longest_gap = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest_gap = std::max(longest_gap, since_tick.nsecsElapsed());
    since_tick.restart();
    if (!quorvel::scan_running()) loop.quit();
  });
  QElapsedTimer t;
  t.start();
  since_tick.start();
  tick.start(1);
  window.findChild<QPushButton*>()->click();
  loop.exec();
  const double seconds = t.nsecsElapsed() / 1e9;
  return {seconds, longest_gap / 1e6 - 1.0, quorvel::output_box->document()->blockCount() - 1L};
}

void measure(QWidget& window, const std::string& url, long expected_lines, int rounds) {
  std::vector<double> headless, windowed, blocked;
  long lines = 0;
  for (int i = 0; i < rounds; ++i) {
    headless.push_back(headless_seconds(url));
    const WindowRun run = window_seconds(window, url);
    windowed.push_back(run.seconds);
    blocked.push_back(run.longest_block_ms);
    lines = run.lines;
  }
  const double h = median(headless), w = median(windowed);
  std::printf(
      "%8ld lines (expected %ld): headless %.3f s, window %.3f s (%+.0f%%), "
      "longest UI block %.1f ms (median), %.1f ms (worst)\n",
      lines, expected_lines, h, w, 100 * (w / h - 1), median(blocked),
      *std::max_element(blocked.begin(), blocked.end()));
}

// This process's own peak, without the quorvel-scan runs it waited for.
long peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fputs("usage: window_bench ROUNDS URL LINES [URL LINES]...\n", stderr);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = std::max(1, std::atoi(argv[1]));
  QWidget window;
  quorvel::build_main_ui(window, quorvel::start_scan);
  window.show();
  for (int i = 2; i + 1 < argc; i += 2) {
    measure(window, argv[i], std::atol(argv[i + 1]), i == 2 ? rounds : 1);
    std::fflush(stdout);
  }
  std::printf("window process peak RSS %ld KiB\n", peak_rss_kib());
  // As in the program: no static destructors behind a running worker's back.
  std::fflush(nullptr);
  std::_Exit(0);
}

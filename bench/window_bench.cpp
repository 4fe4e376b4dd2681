// Window benchmark: drives the real window (offscreen) through crawls of a local site
// whose reports have 100,000 and 1,000,000 lines, and compares each scan's time with
// the same scan through quorvel-scan writing to /dev/null. While the window scans, a
// 1 ms timer on the UI thread measures the longest time the event loop was kept from
// it: the longest stretch during which the window could not react.
//
//   build/bench/window_bench [ROUNDS]                (default 3; prints medians)
//   build/bench/window_bench ROUNDS PAGES IMAGES     (one site of that shape only)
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
#include "support/http_server.h"

namespace {

using quorvel::test::HttpConnection;
using quorvel::test::HttpRequest;

// "/" links to `pages` pages "/pI"; each page links to `images` images
// "/pI/imgJ.png". The report: header, one progress line per page, then one result line
// per page and image.
struct Site {
  int pages;
  int images;
  long report_lines() const { return 2 + (pages + 1) + 1 + pages * (1L + images) + 2; }
};

std::string page_body(const Site& site, const std::string& target) {
  std::string body = "<html><body>\n";
  if (target == "/") {
    for (int i = 0; i < site.pages; ++i) body += "<a href=\"/p" + std::to_string(i) + "\">p</a>\n";
  } else {
    for (int j = 0; j < site.images; ++j) {
      body += "<img src=\"" + target + "/img" + std::to_string(j) + ".png\">\n";
    }
  }
  return body + "</body></html>\n";
}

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

void measure(QWidget& window, const Site& site, int rounds) {
  quorvel::test::LocalHttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    quorvel::test::reply(c, 200, "OK", {{"Content-Type", "text/html; charset=utf-8"}},
                         page_body(site, r.target));
  });
  const std::string url = server.base_url() + "/";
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
      lines, site.report_lines(), h, w, 100 * (w / h - 1), median(blocked),
      *std::max_element(blocked.begin(), blocked.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  QWidget window;
  quorvel::build_main_ui(window, quorvel::start_scan);
  window.show();
  if (argc > 3) {
    measure(window, {std::atoi(argv[2]), std::atoi(argv[3])}, rounds);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  measure(window, {2000, 49}, rounds);
  // A log of a million lines; the next scan's first act is to empty it.
  measure(window, {2000, 499}, 1);
  measure(window, {2000, 49}, 1);
  std::fflush(nullptr);
  std::_Exit(0);
}

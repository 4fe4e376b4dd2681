// Makes the README's screenshots on the offscreen platform: the window at 950x700 during
// a real scan of a made-up site on a local server, its log scrolled to the newest line,
// and the error box for an empty address. Run by scripts/screenshots.sh:
//
//   window_screenshots DIRECTORY
//
// Writes DIRECTORY/window-950x700.png and DIRECTORY/error-box.png; exits with 1 when the
// scan or the box does not come as expected.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/main_window.h"
#include "shell/qt_translation.h"
#include "shell/scan_job.h"
#include "support/http_server.h"
#include "tests/shell/pump.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::string link(const std::string& target) {
  return "<li><a href=\"" + target + "\">" + target + "</a></li>";
}

// A small company site: a home page, a catalogue, news and a manual, with style
// sheets, scripts and images, and two broken links. The request for one page is held
// until the screenshot has been taken, so that it shows the scan under way.
class Site {
 public:
  explicit Site(int hold_at) : hold_at_(hold_at) {}

  void serve(const test::HttpRequest& request, test::HttpConnection& c) {
    if (++pages_ == hold_at_) {
      held_target_ = request.target;
      held_ = true;
      for (int i = 0; i < 6000 && !go_on_; ++i) c.pause(10ms);
    }
    serve_page(request.target, c);
  }

  // The target of the held request, once it has come.
  std::optional<std::string> held() const {
    return held_ ? std::optional(held_target_) : std::nullopt;
  }
  void go_on() { go_on_ = true; }

 private:
  static void serve_page(const std::string& path, test::HttpConnection& c);

  const int hold_at_;
  std::atomic<int> pages_{0};
  std::string held_target_;  // written before held_ is set, read after
  std::atomic<bool> held_{false};
  std::atomic<bool> go_on_{false};
};

void Site::serve_page(const std::string& path, test::HttpConnection& c) {
  if (path.ends_with(".css") || path.ends_with(".js") || path.ends_with(".png")) {
    test::reply(c, 200, "OK", {{"Content-Type", "application/octet-stream"}}, "x");
    return;
  }
  if (path == "/products/item-17.html" || path == "/news/2023-11.html") {
    test::reply(c, 404, "Not Found", {}, "");
    return;
  }
  std::string body =
      "<html><head><title>示例公司</title><link rel=\"stylesheet\" href=\"/static/site.css\">"
      "<script src=\"/static/app.js\"></script></head><body>"
      "<img src=\"/static/logo.png\"><ul>";
  if (path == "/") {
    for (const char* section : {"/about.html", "/contact.html", "/products/", "/news/", "/docs/"}) {
      body += link(section);
    }
  } else if (path == "/products/") {
    for (int i = 1; i <= 120; ++i) body += link("/products/item-" + std::to_string(i) + ".html");
  } else if (path.starts_with("/products/item-")) {
    body += "<img src=\"/static/img/" + path.substr(15, path.size() - 20) + ".png\">";
  } else if (path == "/news/") {
    for (int year = 2021; year <= 2024; ++year) {
      for (int month = 1; month <= 12; ++month) {
        body += link("/news/" + std::to_string(year) + (month < 10 ? "-0" : "-") +
                     std::to_string(month) + ".html");
      }
    }
  } else if (path == "/docs/") {
    for (int chapter = 1; chapter <= 12; ++chapter) {
      for (int section = 1; section <= 8; ++section) {
        body +=
            link("/docs/guide/" + std::to_string(chapter) + "." + std::to_string(section) + "/");
      }
    }
  }
  body += "</ul><a href=\"/\">首页</a></body></html>";
  test::reply(c, 200, "OK", {{"Content-Type", "text/html; charset=utf-8"}}, body);
}

bool save(const QImage& image, const QString& path) {
  if (!image.save(path)) {
    std::fprintf(stderr, "window_screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s (%dx%d)\n", qPrintable(path), image.width(), image.height());
  return true;
}

int make_screenshots(const QString& directory) {
  Site site(185);
  test::LocalHttpServer server(
      [&](const test::HttpRequest& request, test::HttpConnection& c) { site.serve(request, c); });
  QWidget window;
  build_main_ui(window, start_scan);
  window.resize(950, 700);
  window.show();
  if (!test::pump_until([&] { return window.isVisible(); })) return 1;

  // The window during a scan, its log scrolled to the newest line: the held page.
  const std::string base = server.base_url();
  entry->setText(QString::fromStdString(base + "/"));
  window.findChild<QPushButton*>()->click();
  const bool held = test::pump_until(
      [&] {
        const std::optional<std::string> target = site.held();
        return target && output_box->toPlainText().endsWith(
                             QString::fromStdString("[HTTP] 扫描: " + base + *target + "\n"));
      },
      60s);
  if (held) {
    scroll_log_to_end();
    QCoreApplication::processEvents();
  }
  const QImage window_image = window.grab().toImage();
  site.go_on();
  if (!held || !test::pump_until([] { return !scan_running(); }, 60s)) {
    std::fputs("window_screenshots: the scan did not reach the held page\n", stderr);
    return 1;
  }
  if (!save(window_image, directory + "/window-950x700.png")) return 1;

  // The error box for an empty address, taken while it is open, then closed by its
  // button. It runs a loop of its own, so a timer looks for it.
  entry->clear();
  clear_log();
  QImage box_image;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || !box_image.isNull()) return;
    box_image = box->grab().toImage();
    box->button(QMessageBox::Ok)->click();
  });
  watch.start(50);
  window.findChild<QPushButton*>()->click();
  if (!test::pump_until([] { return scan_running(); }, 5s) ||
      !test::pump_until([&] { return !scan_running() && !box_image.isNull(); }, 10s)) {
    std::fputs("window_screenshots: no error box for the empty address\n", stderr);
    return 1;
  }
  return save(box_image, directory + "/error-box.png") ? 0 : 1;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: window_screenshots DIRECTORY\n", stderr);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  quorvel::install_qt_chinese(app);
  const QString directory = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(directory);
  const int status = quorvel::make_screenshots(directory);
  // As in the program: no static destructors behind a worker's back.
  std::fflush(nullptr);
  std::_Exit(status);
}

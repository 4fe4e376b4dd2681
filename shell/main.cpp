// quorvel: the window program.
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "scan/heap.h"
#include "shell/display_check.h"
#include "shell/main_window.h"
#include "shell/qt_translation.h"
#include "shell/scan_job.h"

#ifdef QUORVEL_XCB
#include <xcb/xcb.h>

#include <QGuiApplication>

namespace {

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Qt drops the close request of a window that a modal box blocks. The error box is
// modal over the main window, yet closing the main window ends the program at any
// time: so on X11 its close request is caught here, before Qt drops it.
class CloseWhileBlocked : public QAbstractNativeEventFilter {
 public:
  CloseWhileBlocked(xcb_connection_t* connection, xcb_window_t window)
      : window_(window),
        protocols_(intern(connection, "WM_PROTOCOLS")),
        delete_window_(intern(connection, "WM_DELETE_WINDOW")) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* request = static_cast<const xcb_client_message_event_t*>(message);
    if (request->window == window_ && request->type == protocols_ &&
        request->data.data32[0] == delete_window_ && QApplication::activeModalWidget()) {
      QCoreApplication::exit(0);  // leaves the box's loop and the main loop
    }
    return false;
  }

 private:
  xcb_window_t window_;
  xcb_atom_t protocols_;
  xcb_atom_t delete_window_;
};

}  // namespace
#endif

int main(int argc, char** argv) {
  if (!quorvel::display_available(std::span(argv, static_cast<std::size_t>(argc)))) {
    quorvel::report_no_display(stderr);
    return 1;
  }
  // build_main_ui then lowers the mmap threshold again, to 1 MiB, for the log's
  // growing buffer; the rest of the set-up holds.
  quorvel::tune_heap_for_scans();
  QApplication app(argc, argv);
  // Lets a Wayland desktop match the window to its menu entry and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral(QUORVEL_APP_ID));
  quorvel::install_qt_chinese(app);  // without the catalogue, Qt's texts stay English
  QWidget window;
  quorvel::build_main_ui(window, quorvel::start_scan);
  window.show();
#ifdef QUORVEL_XCB
  std::unique_ptr<CloseWhileBlocked> close_filter;
  // Other platforms (offscreen among them) may answer for X11 without a connection.
  auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
  if (x11 && x11->connection() && QGuiApplication::platformName() == QLatin1String("xcb")) {
    close_filter = std::make_unique<CloseWhileBlocked>(x11->connection(),
                                                       static_cast<xcb_window_t>(window.winId()));
    app.installNativeEventFilter(close_filter.get());
  }
#endif
  const int status = QApplication::exec();
  // A scan worker may still be running, or waiting for a window operation that will
  // never be carried out. End here, without static destructors and without waiting,
  // so that nothing it uses is torn down under it.
  std::fflush(nullptr);
  std::_Exit(status);
}

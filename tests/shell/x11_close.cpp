/*
 * Each call opens its own connection to the X display, sends one client message to the window and
 * disconnects again.
 */
#include "tests/shell/x11_close.h"

#include <X11/Xlib.h>

namespace quorvel::test {

bool close_x11_window(unsigned long id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // A nonzero status means that the event could be encoded for sending, not that the window has
  // closed.
  const bool sent = XSendEvent(display, id, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);  // flushes the request
  return sent;
}

}  // namespace quorvel::test

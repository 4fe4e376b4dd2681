#pragma once

namespace quorvel::test {

// Asks the X window `id` to close, as a window manager's close box does: a
// WM_DELETE_WINDOW message. Kept apart because the X11 headers' macros clash with Qt.
bool close_x11_window(unsigned long id);

}  // namespace quorvel::test

#include "shell/window_log.h"

#include <QString>
#include <algorithm>

#include "shell/main_window.h"
#include "shell/ui_thread.h"

namespace quorvel {
namespace {

// Text that has reached the UI thread but not yet the log: inserting a batch of
// thousands of lines costs a tenth of inserting them one by one. A scroll to the end is
// kept the same way, as the length of that text when it was asked for, so that the
// view shows the end of the text as it was then. UI thread only. flush_log is the
// finishing step of the ops below: the bridge runs it after a run of them, before
// anything else happens on the UI thread.
QString unflushed;
qsizetype scroll_at = -1;  // none asked for

void flush_log() {
  if (scroll_at >= 0) {
    // Only the last scroll of a batch matters: the view is drawn after the flush.
    if (scroll_at > 0) append_to_log(unflushed.first(scroll_at));
    scroll_log_to_end();
    unflushed.remove(0, scroll_at);
    scroll_at = -1;
  }
  if (!unflushed.isEmpty()) append_to_log(unflushed);
  unflushed.clear();
}

// What the log's document takes for `units` UTF-16 code units in `lines` lines, laid
// out in the window: two bytes a unit, an eighth more and about 190 bytes a line for
// the layout. Measured with Qt 6.4 (the window's settings, offscreen): 339 bytes for a
// line of 80 characters, 8,467 for one of 4,000, whose estimates are 352 and 8,682.
std::size_t document_bytes(std::size_t units, std::size_t lines) {
  return 2 * units + units / 8 + 192 * lines;
}

// The line of `entry` in the result section; a UTF-8 byte is at most one UTF-16 unit.
std::size_t result_line_bytes(std::string_view entry) {
  return document_bytes(entry.size() + 1, 1);
}

}  // namespace

void WindowLog::address_found(std::string_view address, std::string_view) {
  held_ += result_line_bytes(address);
}

void WindowLog::file_found(std::string_view path) {
  held_ += result_line_bytes(path);
}

void WindowLog::write_text(std::string_view text) {
  // Converted here, on the worker, so that the UI thread only has to insert it.
  QString converted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const auto weight = static_cast<std::size_t>(converted.size());
  held_ +=
      document_bytes(weight, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  post_to_ui_thread([converted = std::move(converted)] { unflushed += converted; }, weight,
                    flush_log);
}

void WindowLog::scroll_to_end() {
  post_to_ui_thread([] { scroll_at = unflushed.size(); }, 0, flush_log);
}

}  // namespace quorvel

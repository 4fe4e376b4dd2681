#pragma once

#include <functional>

class QFont;
class QLineEdit;
class QPlainTextEdit;
class QString;
class QWidget;

namespace quorvel {

// The main window's two widgets that scans use. Set by build_main_ui and valid until
// the program ends; only the UI thread touches them.
extern QLineEdit* entry;            // the address entry
extern QPlainTextEdit* output_box;  // the output log

// Builds the main window's content: title, size, then prompt, address entry, start
// button and output log, stacked from the top and kept centred when the size changes;
// in a window too short for it, the log gets shorter by whole lines. A press of the
// start button calls `on_start`. Also has big buffers of the process allocated apart,
// so that a log of millions of lines grows without long copies.
void build_main_ui(QWidget& window, std::function<void()> on_start);

// The interface texts' font, "Microsoft YaHei" or a sans-serif stand-in.
QFont interface_font(int points);

// The output log's window operations. UI thread only. `append_to_log` adds the text at
// the very end without moving the view; `scroll_log_to_end` brings the end into view;
// `clear_log` removes all text, keeping the log's font and wrapping.
void append_to_log(const QString& text);
void scroll_log_to_end();
void clear_log();

}  // namespace quorvel

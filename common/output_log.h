#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace quorvel {

// Where a scan writes its report. The window, the headless front end and the tests
// each supply one. `append` adds the text at the very end; `scroll_to_end` brings the
// end into view. Either may throw; a scan lets that escape.
class OutputLog {
 public:
  virtual ~OutputLog() = default;
  // Every text reaches the log through here, printable: a server's words, a file's name
  // or a failure's description cannot forge lines or control the terminal. The notes
  // below keep every text exact.
  void append(std::string_view text) {
    if (find_unprintable(text) == std::string_view::npos) {
      write_text(text);
    } else {
      write_text(printable(text));
    }
  }
  virtual void scroll_to_end() = 0;

  // The same report as data, for a front end that wants more than the text (a report
  // for programs, an exit status that tells failures apart); the window ignores it.
  // Addresses come as the scan holds them: whoever shows one masks its password as the
  // text does. An error is the text the log shows for it, or nothing on success.
  using Error = std::optional<std::string_view>;
  virtual void scan_started(std::string_view /*protocol*/, std::string_view /*address*/) {}
  // A same-site address met for the first time, on `page`.
  virtual void address_found(std::string_view /*address*/, std::string_view /*page*/) {}
  // A file of the FTP walk, in walk order.
  virtual void file_found(std::string_view /*path*/) {}
  virtual void request_done(std::string_view /*address*/, Error) {}
  // Just before request_done of a page answered with success: the address the answer
  // came from once redirects were followed (`address` itself when none was), and when
  // the server last changed it, as its Last-Modified header says (an HTTP date), or ""
  // when unknown.
  virtual void page_answered(std::string_view /*address*/, std::string_view /*final_address*/,
                             std::string_view /*last_modified*/) {}
  virtual void ftp_connected(std::string_view /*host*/, Error) {}
  virtual void listing_done(std::string_view /*path*/, std::size_t /*lines*/, Error) {}
  // A failure line of the log that belongs to no request (its text, without the break).
  virtual void failure(std::string_view /*line*/) {}
  // One entry of the result section, in the section's order.
  virtual void result(std::string_view /*entry*/) {}
  // The scan is about to wait for the network: output held back should go out now.
  virtual void before_network_wait() {}
  // The memory this log holds for the scan, and will hold for the result section of
  // what has been found so far, in bytes: it counts into the scan-state budget, so that
  // a log that keeps its text (the window's) cannot take a scan past the memory the
  // budget allows. A log that writes its text out holds none.
  virtual std::size_t held_bytes() const { return 0; }
  // The scan was abandoned at a stop request made by the signal named `signal`
  // ("SIGINT"); its error line is in the log, and the result section follows.
  virtual void interrupted(std::string_view /*signal*/) {}

 protected:
  // Adds `text`, which holds no control character but line feeds, at the very end.
  virtual void write_text(std::string_view text) = 0;
};

// Appends `line` and a break, and notes it as a failure.
inline void write_failure(OutputLog& log, std::string_view line) {
  std::string text(line);
  text += '\n';
  log.append(text);
  log.failure(line);
}

}  // namespace quorvel

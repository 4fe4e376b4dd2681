#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// The framing of a chunked body, undone as its slices arrive: each chunk's size in hex
// and the rest of its line, the chunk's bytes and their line end, and after the last
// chunk (size 0) a trailer section that is passed over. A small explicit state machine,
// so that a boundary falling anywhere in a slice changes nothing.
//
// What is taken beyond the letter of RFC 9112, each as curl and Chromium both take it:
//   - spaces between the size and the line end or an extension ("3c   "): ESP8266 and
//     ESP32 firmware servers, old Tomcat;
//   - LF alone as a line end, anywhere in the framing: embedded and hand-written servers;
//   - leading zeros in a size, however many.
// Refused, as both refuse it: a size that is not hex or does not fit 63 bits, other text
// after the size, and chunk data not followed by its line end. Where the two disagree,
// as before: a tab after the size and a trailer line without a colon refused, a CR
// inside a trailer line taken.
class ChunkedBody {
 public:
  enum class Progress { more, done, failed };

  // Reads framing off the front of `input` up to the next run of chunk data, which it
  // takes off too and returns in `data` (empty when there is none yet). Call again while
  // `more` and `input` is not empty.
  Progress next(std::string_view& input, std::string_view& data);
  // Why `failed`: one line.
  const std::string& error() const { return error_; }

 private:
  enum class State {
    size,          // the size's hex digits
    size_end,      // blanks after them, then an extension, CR or LF
    extension,     // anything up to the LF
    size_lf,       // the LF after the size line's CR
    data,          // the chunk's bytes, taken in runs
    data_cr,       // the CR (or LF) after them
    data_lf,       // the LF after that CR
    trailer_line,  // a trailer line, or the empty line that ends the body
  };
  Progress fail(std::string text);
  // Takes `c`, a byte of the framing; false once the body has failed.
  bool framing_byte(char c);
  // The size line has ended: the chunk's data follows, or the trailer after the last.
  void size_line_done();

  State state_ = State::size;
  std::uint64_t size_ = 0;        // of the chunk being read; its bytes left while in `data`
  std::size_t digits_ = 0;        // of the size so far
  std::size_t line_bytes_ = 0;    // of the size line, or of the trailer section, so far
  std::size_t trailer_line_ = 0;  // bytes of the trailer line so far, its LF not counted
  bool trailer_colon_ = false;    // whether they hold a colon, or continue a field
  bool trailer_cr_ = false;       // whether the last of them is a CR
  Progress progress_ = Progress::more;
  std::string error_;
};

}  // namespace quorvel

/*
 * Separates the data of a chunked body from its framing without copying: the data handed out is a
 * view into the caller's input. next() takes chunk data in runs and passes every other byte to
 * framing_byte(), which moves the state machine on. State, counters and progress live in the
 * object, so a call resumes where the last one ran out of input. Once progress is done or failed,
 * further calls take nothing more from the input.
 */
#include "http_client/chunked_body.h"

#include <algorithm>
#include <limits>

#include "common/text.h"

namespace quorvel {

namespace {

// The most a chunk's size line, or the whole trailer section, may take: as much as a
// head may.
constexpr std::size_t kMaxFraming = 256 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kBadSize = "Illegal or missing hexadecimal sequence in chunked-encoding";
constexpr std::string_view kBadFraming = "Malformed encoding found in chunked-encoding";

}  // namespace

ChunkedBody::Progress ChunkedBody::next(std::string_view& input, std::string_view& data) {
  data = {};
  while (progress_ == Progress::more && !input.empty()) {
    if (state_ == State::data) {
      // The smaller value is found in 64 bits, before the cast, so a huge chunk size is not cut
      // short where size_t is narrower. With 10 bytes left and 4 in the input, n is 4 and size_
      // drops to 6.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, input.size()));
      data = input.substr(0, n);
      input.remove_prefix(n);
      size_ -= n;
      if (size_ == 0) state_ = State::data_cr;
      // One run per call, since a second would overwrite the view in data. The end of the body or
      // a failure is therefore reported by a later call.
      break;
    }
    const char c = input.front();
    input.remove_prefix(1);
    if (!framing_byte(c)) break;
  }
  return progress_;
}

bool ChunkedBody::framing_byte(char c) {
  if (++line_bytes_ > kMaxFraming) {
    fail("Chunk header or trailer section larger than " + size_text(kMaxFraming, "bytes"));
    return false;
  }
  switch (state_) {
    case State::size:
      if (const int digit = hex_value(c); digit >= 0) {
        // Counted apart from the value, because size_ is 0 both for a last chunk "0" and for a
        // line without digits, which is refused.
        ++digits_;
        // A size must fit a signed 64-bit number; leading zeros are no matter.
        if (size_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() >> 4)) {
          fail("Too long hexadecimal number in chunked-encoding");
          return false;
        }
        // "1a" gives 1, then 1 * 16 + 10 = 26. The check above keeps the largest result at 2^63 -
        // 1.
        size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
        return true;
      }
      if (digits_ == 0) {
        fail(std::string(kBadSize));
        return false;
      }
      // The byte that ended the digits is still to be judged, so it falls through. No digit is
      // taken from here on: "3 c" fails.
      state_ = State::size_end;
      [[fallthrough]];
    case State::size_end:
      if (c == ' ') return true;
      if (c == ';') {
        state_ = State::extension;
      } else if (c == '\r') {
        state_ = State::size_lf;
      } else if (c == '\n') {
        size_line_done();
      } else {
        fail(std::string(kBadSize));
        return false;
      }
      return true;
    case State::extension:
      if (c == '\n') size_line_done();
      return true;
    case State::size_lf:
      if (c != '\n') {
        fail(std::string(kBadFraming));
        return false;
      }
      size_line_done();
      return true;
    case State::data:
      return true;  // not reached: data is taken in runs
    case State::data_cr:
      if (c == '\r') {
        state_ = State::data_lf;
        return true;
      }
      [[fallthrough]];
    case State::data_lf:
      if (c != '\n') {
        fail(std::string(kBadFraming));
        return false;
      }
      // size_ needs no reset, as the data state is left only when it has counted down to 0.
      state_ = State::size;
      digits_ = 0;
      line_bytes_ = 0;
      return true;
    case State::trailer_line:
      // Lines end at LF, one CR before it dropped; each must be a field or continue one,
      // as before.
      if (c != '\n') {
        // A line that starts with a blank continues a field and needs no colon, so the flag starts
        // out true for it.
        if (trailer_line_++ == 0) trailer_colon_ = c == ' ' || c == '\t';
        trailer_colon_ = trailer_colon_ || c == ':';
        trailer_cr_ = c == '\r';
        return true;
      }
      if (trailer_line_ == 0 || (trailer_line_ == 1 && trailer_cr_)) {
        progress_ = Progress::done;
        return true;
      }
      if (!trailer_colon_) {
        fail("Trailer line without colon in chunked-encoding");
        return false;
      }
      // line_bytes_ is left running here, which makes the limit hold for the trailer section as a
      // whole.
      trailer_line_ = 0;
      trailer_colon_ = false;
      return true;
  }
  return true;
}

void ChunkedBody::size_line_done() {
  line_bytes_ = 0;
  // Size 0 must not enter the data state, which expects at least one byte to take.
  state_ = size_ == 0 ? State::trailer_line : State::data;
}

ChunkedBody::Progress ChunkedBody::fail(std::string text) {
  error_ = std::move(text);
  return progress_ = Progress::failed;
}

}  // namespace quorvel

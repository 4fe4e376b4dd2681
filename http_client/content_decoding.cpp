#include "http_client/content_decoding.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>

#include "common/text.h"

namespace quorvel {

namespace {

// More codings than any server applies; each one costs a zlib state, and a long list is
// a way to make a small body cost much work.
constexpr std::size_t kMaxCodings = 5;
constexpr std::string_view kFailure = "Error while processing content unencoding: ";

// The first byte of a zlib stream: compression method 8 (deflate) with a window of at
// most 32 KiB. A raw deflate stream starts with a block header, whose low bits never
// read 8: that would be a stored block with padding bits set, which encoders never write.
bool starts_zlib_stream(unsigned char first) {
  return (first & 0x0F) == 8 && (first >> 4) <= 7;
}

}  // namespace

// One coding undone by zlib, its output in a buffer of its own that the next layer (or
// the body) takes whole before the next step.
class ContentDecoding::Inflater {
 public:
  enum class Kind { gzip, deflate };

  explicit Inflater(Kind kind) : kind_(kind) {}
  ~Inflater() {
    if (open_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool started() const { return open_; }
  bool ended() const { return ended_; }
  std::string_view output() const { return {output_.data(), produced_}; }
  bool output_full() const { return produced_ == output_.size(); }
  const char* message() const { return stream_.msg; }

  // Inflates from `input` (taking what it uses off its front) into the output buffer;
  // returns zlib's status. The first call needs a byte of input.
  int step(std::string_view& input) {
    produced_ = 0;
    if (!open_) {
      // gzip: zlib's automatic header detection, which takes a zlib stream too.
      const int window_bits =
          kind_ == Kind::gzip
              ? 15 + 32
              : (starts_zlib_stream(static_cast<unsigned char>(input[0])) ? 15 : -15);
      const int status = inflateInit2(&stream_, window_bits);
      if (status != Z_OK) return status;
      open_ = true;
    }
    const auto given = static_cast<uInt>(std::min<std::size_t>(input.size(), 1u << 30));
    stream_.next_in = reinterpret_cast<const Bytef*>(input.data());
    stream_.avail_in = given;
    stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
    stream_.avail_out = static_cast<uInt>(output_.size());
    const int status = inflate(&stream_, Z_NO_FLUSH);
    input.remove_prefix(given - stream_.avail_in);
    produced_ = output_.size() - stream_.avail_out;
    if (status == Z_STREAM_END) ended_ = true;
    return status;
  }

 private:
  Kind kind_;
  z_stream stream_{};
  bool open_ = false;
  bool ended_ = false;
  std::array<char, 16 * 1024> output_;
  std::size_t produced_ = 0;
};

ContentDecoding::ContentDecoding(std::string_view codings) {
  std::vector<Inflater::Kind> kinds;
  while (!codings.empty() && refusal_.empty()) {
    const std::size_t comma = std::min(codings.find(','), codings.size());
    const std::string_view name = trim_any(codings.substr(0, comma), kBlanks);
    codings.remove_prefix(std::min(comma + 1, codings.size()));
    if (name.empty() || equals_ignoring_ascii_case(name, "identity")) continue;
    if (equals_ignoring_ascii_case(name, "gzip") || equals_ignoring_ascii_case(name, "x-gzip")) {
      kinds.push_back(Inflater::Kind::gzip);
    } else if (equals_ignoring_ascii_case(name, "deflate")) {
      kinds.push_back(Inflater::Kind::deflate);
    } else {
      refusal_ = "Unrecognized content encoding type: " + std::string(name);
    }
    if (kinds.size() > kMaxCodings) {
      refusal_ = "Too many content encodings (more than " + std::to_string(kMaxCodings) + ")";
    }
  }
  if (!refusal_.empty()) return;
  for (auto kind = kinds.rbegin(); kind != kinds.rend(); ++kind) {
    layers_.push_back(std::make_unique<Inflater>(*kind));
  }
}

ContentDecoding::~ContentDecoding() = default;

ContentDecoding::Result ContentDecoding::decode(std::string_view slice, std::string& body,
                                                std::size_t limit) {
  if (slice.empty()) return Result::ok;
  if (!refusal_.empty()) return fail(refusal_);
  return run(0, slice, body, limit);
}

ContentDecoding::Result ContentDecoding::finish() {
  for (const auto& layer : layers_) {
    if (layer->started() && !layer->ended()) {
      return fail(std::string(kFailure) + "unexpected end of compressed data");
    }
  }
  return Result::ok;
}

ContentDecoding::Result ContentDecoding::run(std::size_t layer, std::string_view input,
                                             std::string& body, std::size_t limit) {
  if (layer == layers_.size()) {
    if (input.size() > limit - body.size()) return Result::too_large;
    body.append(input);
    return Result::ok;
  }
  Inflater& inflater = *layers_[layer];
  if (inflater.ended() || input.empty()) return Result::ok;  // what follows a stream: ignored
  for (;;) {
    const int status = inflater.step(input);
    if (!inflater.output().empty()) {
      const Result next = run(layer + 1, inflater.output(), body, limit);
      if (next != Result::ok) return next;
    }
    switch (status) {
      case Z_OK:
        if (input.empty() && !inflater.output_full()) return Result::ok;
        break;
      case Z_STREAM_END:
      case Z_BUF_ERROR:  // nothing more to do until more input comes
        return Result::ok;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      case Z_NEED_DICT:
        return fail(std::string(kFailure) + "the stream needs a preset dictionary");
      default:
        return fail(std::string(kFailure) +
                    (inflater.message() ? inflater.message() : "invalid compressed data"));
    }
  }
}

ContentDecoding::Result ContentDecoding::fail(std::string text) {
  error_ = std::move(text);
  return Result::failed;
}

}  // namespace quorvel

#include "http_client/content_decoding.h"

#define ZLIB_CONST
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <new>

#include "common/text.h"

namespace quorvel {

namespace {

// More codings than any server applies; each one costs a decoder's state, and a long
// list is a way to make a small body cost much work.
constexpr std::size_t kMaxCodings = 5;
constexpr std::string_view kFailure = "Error while processing content unencoding: ";
// The largest zstd window accepted: 8 MiB, as RFC 9659 has HTTP decoders limit it. A
// frame may ask for 2 GiB, which a hostile server would make us reserve.
constexpr int kZstdWindowLog = 23;

// The first byte of a zlib stream: compression method 8 (deflate) with a window of at
// most 32 KiB. A raw deflate stream starts with a block header, whose low bits never
// read 8: that would be a stored block with padding bits set, which encoders never write.
bool starts_zlib_stream(unsigned char first) {
  return (first & 0x0F) == 8 && (first >> 4) <= 7;
}

}  // namespace

// One coding undone, its output in a buffer of its own that the next layer (or the
// body) takes whole before the next step.
class ContentDecoding::Layer {
 public:
  enum class Step {
    going,    // call again: more output may come
    stalled,  // nothing more until more input comes
    ended,    // the stream is over; what follows it is ignored
    failed,
  };

  virtual ~Layer() = default;
  // Undoes the coding on what it can of `input` (taking what it uses off its front) into
  // the output buffer. The first call has a byte of input.
  virtual Step step(std::string_view& input) = 0;
  virtual std::string error() const = 0;

  std::string_view output() const { return {output_.data(), produced_}; }
  bool output_full() const { return produced_ == output_.size(); }
  // Set once step() has said `ended`: what follows the stream is not given to it.
  bool ended = false;

 protected:
  std::array<char, 16 * 1024> output_;
  std::size_t produced_ = 0;
};

namespace {

using Layer = ContentDecoding::Layer;
using Step = Layer::Step;

// gzip and deflate, by zlib.
class ZlibLayer final : public Layer {
 public:
  explicit ZlibLayer(bool gzip) : gzip_(gzip) {}
  ~ZlibLayer() override {
    if (open_) inflateEnd(&stream_);
  }

  Step step(std::string_view& input) override {
    produced_ = 0;
    if (!open_) {
      // gzip: zlib's automatic header detection, which takes a zlib stream too.
      const int window_bits =
          gzip_ ? 15 + 32 : (starts_zlib_stream(static_cast<unsigned char>(input[0])) ? 15 : -15);
      if (const int status = inflateInit2(&stream_, window_bits); status != Z_OK) {
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        status_ = status;
        return Step::failed;
      }
      open_ = true;
    }
    const auto given = static_cast<uInt>(std::min<std::size_t>(input.size(), 1u << 30));
    stream_.next_in = reinterpret_cast<const Bytef*>(input.data());
    stream_.avail_in = given;
    stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
    stream_.avail_out = static_cast<uInt>(output_.size());
    status_ = inflate(&stream_, Z_NO_FLUSH);
    input.remove_prefix(given - stream_.avail_in);
    produced_ = output_.size() - stream_.avail_out;
    switch (status_) {
      case Z_OK:
        return Step::going;
      case Z_BUF_ERROR:
        return Step::stalled;
      case Z_STREAM_END:
        return Step::ended;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        return Step::failed;
    }
  }

  std::string error() const override {
    if (status_ == Z_NEED_DICT) return "the stream needs a preset dictionary";
    return stream_.msg ? stream_.msg : "invalid compressed data";
  }

 private:
  bool gzip_;
  z_stream stream_{};
  bool open_ = false;
  int status_ = Z_OK;
};

class BrotliLayer final : public Layer {
 public:
  BrotliLayer() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
  }
  ~BrotliLayer() override { BrotliDecoderDestroyInstance(state_); }

  Step step(std::string_view& input) override {
    produced_ = 0;
    std::size_t available_in = input.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t available_out = output_.size();
    auto next_out = reinterpret_cast<std::uint8_t*>(output_.data());
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state_, &available_in, &next_in, &available_out, &next_out, nullptr);
    input.remove_prefix(input.size() - available_in);
    produced_ = output_.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return Step::going;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Step::stalled;
      case BROTLI_DECODER_RESULT_SUCCESS:
        return Step::ended;
      default:
        if (error_name().starts_with("_ERROR_ALLOC_")) throw std::bad_alloc();
        return Step::failed;
    }
  }

  std::string error() const override {
    // "_ERROR_FORMAT_PADDING_1" becomes "brotli: format padding 1".
    std::string text(error_name());
    if (text.starts_with("_ERROR_")) text.erase(0, 7);
    for (char& c : text) c = c == '_' ? ' ' : ascii_lower(c);
    return "brotli: " + text;
  }

 private:
  std::string_view error_name() const {
    return BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
  }

  BrotliDecoderState* state_;
};

class ZstdLayer final : public Layer {
 public:
  ZstdLayer() : stream_(ZSTD_createDStream()) {
    if (!stream_) throw std::bad_alloc();
    ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLog);
  }
  ~ZstdLayer() override { ZSTD_freeDStream(stream_); }

  Step step(std::string_view& input) override {
    produced_ = 0;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output_.data(), output_.size(), 0};
    const std::size_t result = ZSTD_decompressStream(stream_, &out, &in);
    input.remove_prefix(in.pos);
    produced_ = out.pos;
    if (ZSTD_isError(result)) {
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      error_ = ZSTD_getErrorName(result);
      return Step::failed;
    }
    if (out.pos == out.size) return Step::going;
    return input.empty() ? Step::stalled : Step::going;
  }

  std::string error() const override { return "zstd: " + error_; }

 private:
  ZSTD_DStream* stream_;
  std::string error_;
};

}  // namespace

namespace {

enum class Kind { identity, gzip, deflate, br, zstd, unknown };

Kind kind_of(std::string_view name) {
  const auto is = [&](std::string_view known) { return equals_ignoring_ascii_case(name, known); };
  if (is("identity")) return Kind::identity;
  if (is("gzip") || is("x-gzip")) return Kind::gzip;
  if (is("deflate")) return Kind::deflate;
  if (is("br")) return Kind::br;
  if (is("zstd")) return Kind::zstd;
  return Kind::unknown;
}

}  // namespace

bool ContentDecoding::undoes(std::string_view coding) {
  return kind_of(trim_any(coding, kBlanks)) != Kind::unknown;
}

ContentDecoding::ContentDecoding(std::string_view codings) {
  std::vector<Kind> kinds;
  while (!codings.empty() && refusal_.empty()) {
    const std::size_t comma = std::min(codings.find(','), codings.size());
    const std::string_view name = trim_any(codings.substr(0, comma), kBlanks);
    codings.remove_prefix(std::min(comma + 1, codings.size()));
    if (name.empty()) continue;
    const Kind kind = kind_of(name);
    if (kind == Kind::identity) continue;
    if (kind == Kind::unknown) {
      refusal_ = "Unrecognized content encoding type: " + printable(name);
    } else {
      kinds.push_back(kind);
    }
    if (kinds.size() > kMaxCodings) {
      refusal_ = "Too many content encodings (more than " + std::to_string(kMaxCodings) + ")";
    }
  }
  if (!refusal_.empty()) return;
  for (auto kind = kinds.rbegin(); kind != kinds.rend(); ++kind) {
    switch (*kind) {
      case Kind::gzip:
      case Kind::deflate:
        layers_.push_back(std::make_unique<ZlibLayer>(*kind == Kind::gzip));
        break;
      case Kind::br:
        layers_.push_back(std::make_unique<BrotliLayer>());
        break;
      case Kind::zstd:
        layers_.push_back(std::make_unique<ZstdLayer>());
        break;
      case Kind::identity:
      case Kind::unknown:
        break;
    }
  }
}

ContentDecoding::~ContentDecoding() = default;

ContentDecoding::Result ContentDecoding::decode(std::string_view slice, std::string& body,
                                                std::size_t limit) {
  if (slice.empty()) return Result::ok;
  if (!refusal_.empty()) return fail(refusal_);
  return run(0, slice, body, limit);
}

ContentDecoding::Result ContentDecoding::run(std::size_t index, std::string_view input,
                                             std::string& body, std::size_t limit) {
  if (index == layers_.size()) {
    if (input.size() > limit - body.size()) return Result::too_large;
    body.append(input);
    return Result::ok;
  }
  Layer& layer = *layers_[index];
  if (layer.ended) return Result::ok;  // what follows a stream is ignored
  while (!input.empty() || layer.output_full()) {
    const Step step = layer.step(input);
    if (!layer.output().empty()) {
      const Result next = run(index + 1, layer.output(), body, limit);
      if (next != Result::ok) return next;
    }
    switch (step) {
      case Step::going:
        break;
      case Step::ended:
        layer.ended = true;
        return Result::ok;
      case Step::stalled:
        return Result::ok;
      case Step::failed:
        return fail(std::string(kFailure) + layer.error());
    }
  }
  return Result::ok;
}

ContentDecoding::Result ContentDecoding::fail(std::string text) {
  error_ = std::move(text);
  return Result::failed;
}

}  // namespace quorvel

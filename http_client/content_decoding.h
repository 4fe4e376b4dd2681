#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Undoes the codings of a body as its slices arrive: gzip and x-gzip, deflate
// (zlib-wrapped or raw, told apart by the first byte), br, zstd and identity; several
// codings are undone in the reverse order of their listing. Every coding that curl
// decodes is undone, although only gzip and deflate are offered: caches that ignore
// Vary: Accept-Encoding serve the brotli they stored for browsers to everyone.
// Whatever follows the end of a gzip, deflate or brotli stream is ignored; zstd goes on
// with the next frame, as its format allows. A stream cut short is what it gave so far:
// curl and Chromium both read a gzip stream without its trailer (embedded servers send
// such), and one cut in its data.
class ContentDecoding {
 public:
  enum class Result { ok, too_large, failed };

  // `codings`: the codings in the order the server applied them, joined by commas. A
  // coding not understood fails the first byte of the body, not the head: an empty body
  // needs no decoding.
  explicit ContentDecoding(std::string_view codings);
  ~ContentDecoding();
  // Whether `coding` is one that is undone (identity included).
  static bool undoes(std::string_view coding);
  ContentDecoding(const ContentDecoding&) = delete;
  ContentDecoding& operator=(const ContentDecoding&) = delete;

  // Whether the body passes through unchanged.
  bool identity() const { return layers_.empty() && refusal_.empty(); }
  // Undoes the codings on the next slice of the body and appends the result to `body`;
  // `too_large` as soon as `body` would grow beyond `limit` bytes.
  Result decode(std::string_view slice, std::string& body, std::size_t limit);
  // Why `failed`: one line.
  const std::string& error() const { return error_; }

  class Layer;

 private:
  Result run(std::size_t layer, std::string_view input, std::string& body, std::size_t limit);
  Result fail(std::string text);

  std::vector<std::unique_ptr<Layer>> layers_;  // the first undoes the last coding applied
  std::string refusal_;  // why the codings cannot be undone, when they cannot
  std::string error_;
};

}  // namespace quorvel

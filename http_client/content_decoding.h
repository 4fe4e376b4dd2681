#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Undoes the content codings of a body (Content-Encoding) as its slices arrive: gzip and
// x-gzip, deflate (zlib-wrapped or raw, told apart by the first byte), identity; several
// codings are undone in the reverse order of their listing. Whatever follows the end of
// a compressed stream is ignored.
class ContentDecoding {
 public:
  enum class Result { ok, too_large, failed };

  // `codings`: the answer's Content-Encoding values, in the order received, joined by
  // commas. A coding not understood fails the first byte of the body, not the head: an
  // empty body needs no decoding.
  explicit ContentDecoding(std::string_view codings);
  ~ContentDecoding();
  ContentDecoding(const ContentDecoding&) = delete;
  ContentDecoding& operator=(const ContentDecoding&) = delete;

  // Whether the body passes through unchanged.
  bool identity() const { return layers_.empty() && refusal_.empty(); }
  // Undoes the codings on the next slice of the body and appends the result to `body`;
  // `too_large` as soon as `body` would grow beyond `limit` bytes.
  Result decode(std::string_view slice, std::string& body, std::size_t limit);
  // The body has ended: `failed` when a compressed stream has not.
  Result finish();
  // Why `failed`: one line.
  const std::string& error() const { return error_; }

 private:
  class Inflater;
  Result run(std::size_t layer, std::string_view input, std::string& body, std::size_t limit);
  Result fail(std::string text);

  std::vector<std::unique_ptr<Inflater>> layers_;  // the first undoes the last coding listed
  std::string refusal_;  // why the codings cannot be undone, when they cannot
  std::string error_;
};

}  // namespace quorvel

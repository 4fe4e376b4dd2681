/*
 * Feeds byte strings, as a server would send them, to a ResponseReader and compares the end state,
 * status and body or error text with what is expected. Most tests are tables of Case rows run by
 * expect_outcomes, which hands the bytes to for_each_slicing; each slicing goes through read,
 * which feeds the pieces to a fresh reader, signals the close with finish() and condenses the
 * result into an Outcome. Slicing matters because a connection may break the bytes anywhere, and
 * the result must not depend on where. The helpers at the top build compressed bodies, framed
 * answers and heads of an exact size. Error texts are compared word for word, so a reworded
 * message in the reader needs the same change here.
 */
#include "http_client/response_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/site.h"

namespace quorvel {
namespace {

using Progress = ResponseReader::Progress;

// The body limit for rows that name none, 1 MiB. It is also the size of the run of zeros that
// LimitsTheDecodedBody compresses.
constexpr std::size_t kLimit = 1 << 20;
// The most a head may take, status line and blank line included.
constexpr std::size_t kHeadLimit = 256 * 1024;
// Expected when the close comes too early and there is no Content-Length from which to count the
// missing bytes: inside the status line, after nothing but an interim answer, or before a chunked
// body has ended.
constexpr std::string_view kCutShort = "transfer closed with outstanding read data remaining";

// `text` compressed by zlib: 31 gives gzip, 15 a zlib stream, -15 raw deflate.
std::string compress(std::string_view text, int window_bits) {
  // Zeroing the struct leaves zalloc, zfree and opaque null, which tells zlib to use its own
  // allocator; deflateInit2 reads them, so they must be set before it.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The whole stream is made by a single deflate call, so the buffer has to hold the worst case
  // from the start. deflateBound gives that bound for the settings just passed to deflateInit2,
  // which is why it comes after it; the 32 bytes are spare room.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  // zlib's next_in is a pointer to non-const unless ZLIB_CONST is defined, hence the const_cast;
  // deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH with enough output space ends the stream in this one call. Any other result, such as
  // Z_OK, would mean that the output is incomplete.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Drops the unused tail of the buffer. Leftover zero bytes would be sent as part of the body and
  // counted in its Content-Length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
// The result has a 10-byte header, the deflate data and an 8-byte trailer, CRC-32 first and then
// the length. The tests that cut or damage a gzip body compute their positions from these sizes.
std::string gzip(std::string_view text) {
  return compress(text, 31);
}
std::string zlib_stream(std::string_view text) {
  return compress(text, 15);
}
std::string raw_deflate(std::string_view text) {
  return compress(text, -15);
}

// Gives `n` as a chunk size line wants it: lower-case hex without 0x or padding, so 18 becomes
// "12". A 64-bit size takes at most 16 digits, well within the buffer.
std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A page long enough that its compressed form spans many slicing positions.
std::string page() {
  // The text has to stay over 1000 bytes, since LimitsTheDecodedBody expects it to break a limit
  // of that size. The multiples of 7 make the links differ from one another, so the compressed
  // form is not just one repeated line.
  std::string text = "<!DOCTYPE html>\n<title>Index</title>\n";
  for (int i = 0; i < 60; ++i) text += "<a href=\"/page/" + std::to_string(i * 7) + "\">item</a>\n";
  return text;
}

// A 200 answer with `fields` (each ending in CR LF) and `body`, framed by Content-Length.
std::string answer(std::string_view fields, std::string_view body) {
  // The length is that of `body` as passed in. For a compressed body this is the compressed size,
  // as Content-Length counts the bytes sent and not the decoded ones.
  return "HTTP/1.1 200 OK\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A head of exactly `size` bytes, padded with fields, followed by a two-byte body.
std::string head_of_size(std::size_t size) {
  // This start is 36 bytes long. For a size of 262144 the loop adds 261 fields of 1000 bytes,
  // which leaves 1106 for the last field and 2 for the blank line: 36 + 261000 + 1106 + 2. In
  // field(), the 7 bytes taken off are "X-F: " and CR LF, so the argument is the length of the
  // entire line.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const auto field = [](std::size_t bytes) {
    return "X-F: " + std::string(bytes - 7, 'v') + "\r\n";
  };
  while (size - 2 - head.size() > 2000) head += field(1000);
  // The loop stops with at most 2000 bytes left, and with more than 1000 if it ran at all, so one
  // field can fill the rest exactly. The arithmetic is unsigned: `size` must leave at least 7
  // bytes for this field, or the subtraction wraps around.
  head += field(size - 2 - head.size()) + "\r\n";
  EXPECT_EQ(head.size(), size);
  return head + "ok";
}

// What a test compares after the connection has closed. Body and error share `text`, so `progress`
// has to be looked at first to know which of them it holds.
struct Outcome {
  // Still `more` after finish() would be a mismatch in all the tables, as their rows expect done
  // or failed.
  Progress progress;
  // 0 marks a head that failed or never became complete; a failure in the body keeps the real
  // status. This is how the tables tell the two stages apart.
  int status;        // of a final head that is complete, else 0
  std::string text;  // the body when done, else the error
  bool operator==(const Outcome&) const = default;
};

// GoogleTest prints a mismatch through this operator. The names are picked by the numeric value of
// Progress, so the array must follow the order of its enumerators and grow with them.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  const char* names[] = {"more", "done", "failed"};
  return out << names[static_cast<int>(o.progress)] << " " << o.status << " \"" << o.text << "\"";
}

// Reads an answer from `pieces`, then the end of the connection; `inspect` sees the
// reader at the end.
Outcome read(const std::vector<std::string_view>& pieces, std::size_t limit,
             const std::function<void(ResponseReader&)>& inspect = {}) {
  // Each slicing gets a new reader, so nothing carries over from the slicing before. The views in
  // `pieces` must stay valid until this function returns.
  ResponseReader reader(limit);
  // Holds the first result other than `more`. Feeding goes on after it on purpose: bytes behind a
  // finished or failed answer must give the same result again. For an answer that ends at its
  // Content-Length, the later pieces are the ones to be ignored.
  Progress first_end = Progress::more;
  for (std::string_view piece : pieces) {
    const Progress progress = reader.feed(piece);
    if (first_end == Progress::more) first_end = progress;
    EXPECT_EQ(progress, first_end) << "an ended answer changed";
  }
  // For a body without length or chunks, the close is what ends it, so here `more` may still turn
  // into done. It may also turn into failed when something is missing.
  const Progress end = reader.finish();
  if (first_end != Progress::more) {
    EXPECT_EQ(end, first_end) << "finish() changed an ended answer";
  }
  // A second finish() must report the same as the first.
  EXPECT_EQ(reader.finish(), end);
  // Runs before take_body(), so `inspect` sees the reader before its body is taken. The reader
  // dies with this call, so a caller that wants to keep the head has to copy it.
  if (inspect) inspect(reader);
  // The head is read only when it is complete; otherwise the status stays 0, as the tables expect
  // for heads that fail.
  const int status = reader.head_done() ? reader.head().status : 0;
  return {end, status, end == Progress::done ? reader.take_body() : reader.error()};
}

// Calls `check` with every slicing of `bytes` that matters: whole, byte by byte, and in
// two pieces split at each position (for a long answer, at a sample of positions and
// around the head's limit); stops at the first slicing that `check` fails.
void for_each_slicing(std::string_view bytes,
                      const std::function<bool(const std::vector<std::string_view>&)>& check) {
  // A failure here adds no note of its own, so a report without "byte by byte" or "split at" means
  // that the unsliced bytes failed. For empty `bytes` this passes one empty piece.
  if (!check({bytes})) return;
  // With empty `bytes` this list stays empty, so read() goes straight to finish() without any
  // feed(). Together with the call above, that covers a close after an empty piece and a close
  // after nothing at all.
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
  if (!check(bytewise)) {
    ADD_FAILURE() << "byte by byte";
    return;
  }
  // Trying each split means feeding the full answer once per position, quadratic work that is fine
  // for 8 KiB but not for a head of 256 KiB. With a stride of 997, the 262146 bytes of
  // head_of_size(kHeadLimit) need 263 sampled splits.
  const std::size_t stride = bytes.size() <= 8192 ? 1 : 997;
  std::vector<std::size_t> cuts;
  // Starts at 1 and stays below the size, so neither piece is ever empty.
  for (std::size_t cut = 1; cut < bytes.size(); cut += stride) cuts.push_back(cut);
  // The stride could step over the positions where an off-by-one in the limit would show, so these
  // are added for long answers. With 262146 bytes, the cuts 262141 to 262145 pass the size test,
  // among them 262144, exactly between head and body.
  for (std::size_t cut = kHeadLimit - 3; cut <= kHeadLimit + 3; ++cut) {
    if (stride > 1 && cut < bytes.size()) cuts.push_back(cut);
  }
  for (std::size_t cut : cuts) {
    if (!check({bytes.substr(0, cut), bytes.substr(cut)})) {
      ADD_FAILURE() << "split at " << cut;
      return;
    }
  }
}

// One row of a table. `limit` comes last and has a default, so most rows leave it out.
struct Case {
  std::string name;
  std::string bytes;  // what the server sends before it closes the connection
  Outcome expected;
  std::size_t limit = kLimit;
};

void expect_outcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the row's name to failures reported in this scope; the slicing is named by
    // for_each_slicing.
    SCOPED_TRACE(c.name);
    for_each_slicing(c.bytes, [&](const std::vector<std::string_view>& pieces) {
      const Outcome outcome = read(pieces, c.limit);
      EXPECT_EQ(outcome, c.expected);
      // EXPECT_EQ records a mismatch but does not stop, so the comparison is repeated as the
      // return value. Without it, one broken row would report a failure for each of its split
      // positions.
      return outcome == c.expected;
    });
  }
}

TEST(ResponseReader, FramesTheBody) {
  // The sizes are hex: 5 for "hello", 6 for " world" and A, that is 10, for ", 12345678", 21 bytes
  // in total. Extensions follow with and without blanks around the semicolon, one with a space
  // inside quotes, and two trailer fields come after the last chunk. None of these may show up in
  // the body.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n6 ; q=\"a b\"\r\n world\r\nA\r\n, 12345678\r\n"
      "0;last\r\nExpires: never\r\nX-Sum: 1\r\n\r\n";
  // The rows cover the ways a body can end: at its length, at the last chunk, at the close, or at
  // once for statuses 204 and 304, where a Content-Length does not make the reader wait. Interim
  // 1xx heads are passed over until the final one. The last row pairs with the one in
  // RefusesWhatCurlOrChromiumRefuses that is a single byte longer.
  expect_outcomes({
      {"Content-Length, what follows ignored",
       answer("Content-Type: text/html\r\n", "hello world") + "HTTP/1.1 200 OK\r\n",
       {Progress::done, 200, "hello world"}},
      {"Content-Length 0", answer("", ""), {Progress::done, 200, ""}},
      {"chunked, with extensions and trailers",
       chunked,
       {Progress::done, 200, "hello world, 12345678"}},
      {"up to the end of the connection",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
       {Progress::done, 200, "until the end"}},
      {"HTTP/1.0 up to the end of the connection",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nold style",
       {Progress::done, 200, "old style"}},
      {"100 and 103 before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" +
           answer("", "ok"),
       {Progress::done, 200, "ok"}},
      {"204 without body despite Content-Length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
       {Progress::done, 204, ""}},
      {"304 without body, what follows ignored",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
       {Progress::done, 304, ""}},
      {"a head of exactly the limit", head_of_size(kHeadLimit), {Progress::done, 200, "ok"}},
  });
}

TEST(ResponseReader, DecodesContentCodings) {
  const std::string text = page();
  const std::string gzipped = gzip(text);
  // Chunks are cut without regard to the gzip stream inside, so the decoder must carry its state
  // from one chunk to the next. A stream of 250 bytes would go out as chunks of 64, 64 and 32 in
  // hex: 100, 100 and 50 bytes.
  std::string chunked_gzip =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < gzipped.size(); at += 100) {
    const std::string piece = gzipped.substr(at, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked_gzip += size + piece + "\r\n";
  }
  chunked_gzip += "0\r\n\r\n";
  // Content-Encoding lists codings in the order they were applied, so the last is undone first:
  // "gzip, identity,deflate" goes with zlib_stream(gzip(text)). The name deflate has to work for
  // both the zlib wrapping and raw data. Bytes after a gzip stream are dropped, whereas a second
  // zstd frame is decoded and appended. An unknown content coding is harmless while the body is
  // empty; FailsAnUndecodableBody has the case with a body. With Transfer-Encoding: gzip and no
  // chunked, Content-Length: 3 is ignored and the body runs to the close.
  expect_outcomes({
      {"gzip", answer("Content-Encoding: gzip\r\n", gzipped), {Progress::done, 200, text}},
      {"x-gzip, in capitals",
       answer("Content-Encoding: X-GZIP\r\n", gzipped),
       {Progress::done, 200, text}},
      {"gzip, chunked", chunked_gzip, {Progress::done, 200, text}},
      {"gzip, up to the end of the connection",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzipped,
       {Progress::done, 200, text}},
      {"gzip, bytes after its stream ignored",
       answer("Content-Encoding: gzip\r\n", gzipped + "trailing junk"),
       {Progress::done, 200, text}},
      {"gzip without its trailer",
       answer("Content-Encoding: gzip\r\n", gzipped.substr(0, gzipped.size() - 8)),
       {Progress::done, 200, text}},
      {"deflate in a zlib stream",
       answer("Content-Encoding: deflate\r\n", zlib_stream(text)),
       {Progress::done, 200, text}},
      {"raw deflate",
       answer("Content-Encoding: deflate\r\n", raw_deflate(text)),
       {Progress::done, 200, text}},
      {"br, although not offered",
       answer("Content-Encoding: br\r\n", test::brotli(text)),
       {Progress::done, 200, text}},
      {"zstd, although not offered",
       answer("Content-Encoding: zstd\r\n", test::zstd(text)),
       {Progress::done, 200, text}},
      {"zstd in two frames",
       answer("Content-Encoding: zstd\r\n", test::zstd("<p>one</p>") + test::zstd(text)),
       {Progress::done, 200, "<p>one</p>" + text}},
      {"gzip then deflate, undone in reverse",
       answer("Content-Encoding: gzip, identity,deflate\r\n", zlib_stream(gzip(text))),
       {Progress::done, 200, text}},
      {"the same in two fields",
       answer("Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n", raw_deflate(gzip(text))),
       {Progress::done, 200, text}},
      {"br inside gzip",
       answer("Content-Encoding: br, gzip\r\n", gzip(test::brotli(text))),
       {Progress::done, 200, text}},
      {"identity",
       answer("Content-Encoding: identity\r\n", "as is"),
       {Progress::done, 200, "as is"}},
      {"unknown coding, empty body",
       answer("Content-Encoding: compress\r\n", ""),
       {Progress::done, 200, ""}},
      // Transfer codings besides chunked are undone after the chunks, before the content
      // codings; one not known leaves the bytes as sent.
      {"Transfer-Encoding: gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + hex(gzipped.size()) +
           "\r\n" + gzipped + "\r\n0\r\n\r\n",
       {Progress::done, 200, text}},
      {"gzip and chunked in two fields, and a content coding",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           hex(gzip(zlib_stream(text)).size()) + "\r\n" + gzip(zlib_stream(text)) + "\r\n0\r\n\r\n",
       {Progress::done, 200, text}},
      {"Transfer-Encoding: gzip, up to the end of the connection",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n" + gzipped,
       {Progress::done, 200, text}},
      {"an unknown transfer coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: foo\r\n\r\nas sent",
       {Progress::done, 200, "as sent"}},
  });
}

// A stream cut short in its data is what it gave so far, as curl and Chromium read it.
TEST(ResponseReader, ReadsACompressedStreamCutShort) {
  const std::string text = page();
  const std::string gzipped = gzip(text);
  // The gzip header takes 10 bytes, so 11 leaves one byte of data; taking 9 off the end removes
  // the 8-byte trailer and the last byte of data. Those are the two extremes of a cut inside the
  // data, with one in the middle.
  for (const std::size_t cut : {std::size_t{11}, gzipped.size() / 2, gzipped.size() - 9}) {
    SCOPED_TRACE(cut);
    // answer() counts the shortened body, so the framing is complete and just the compressed
    // stream ends early. A body short of its Content-Length would fail instead.
    const Outcome outcome =
        read({answer("Content-Encoding: gzip\r\n", gzipped.substr(0, cut))}, kLimit);
    EXPECT_EQ(outcome.progress, Progress::done);
    // How much comes out depends on how far the decoder got, so any prefix of the page passes, an
    // empty one included.
    EXPECT_TRUE(text.starts_with(outcome.text)) << outcome.text;
  }
}

TEST(ResponseReader, FailsAnUndecodableBody) {
  const std::string text = page();
  std::string bad_check = gzip(text);
  // The CRC-32 fills the 8th to the 5th byte from the end, so the 6th from the end lies inside it.
  // The data before it stays intact, and the error can come only from comparing the check value.
  bad_check[bad_check.size() - 6] ^= 0x55;  // in the CRC-32 of the trailer
  std::string bad_start = gzip(text);
  // Breaks the first of the two bytes that mark a gzip stream.
  bad_start[0] = 'x';
  std::string bad_brotli = test::brotli(text);
  // What the decoder reports depends on which bits this hits, so a change to page() or to the
  // compression in test::brotli can call for a different message below.
  bad_brotli[bad_brotli.size() / 2] ^= 0x55;
  const std::string failure = "Error while processing content unencoding: ";
  // After `failure` comes the text of the decoding library itself. The garbage sent as deflate
  // begins with 0xff, which is no zlib header; read as raw deflate, its low three bits mean a
  // final block of the reserved type 3, hence "invalid block type". The status is 200 throughout,
  // because the head was complete before the body failed.
  expect_outcomes({
      {"gzip with a wrong check value",
       answer("Content-Encoding: gzip\r\n", bad_check),
       {Progress::failed, 200, failure + "incorrect data check"}},
      {"gzip with a damaged header",
       answer("Content-Encoding: gzip\r\n", bad_start),
       {Progress::failed, 200, failure + "incorrect header check"}},
      {"deflate with garbage",
       answer("Content-Encoding: deflate\r\n", "\xff\xff\xff garbage"),
       {Progress::failed, 200, failure + "invalid block type"}},
      {"damaged brotli",
       answer("Content-Encoding: br\r\n", bad_brotli),
       {Progress::failed, 200, failure + "brotli: dictionary"}},
      {"zstd that is none",
       answer("Content-Encoding: zstd\r\n", "not a frame"),
       {Progress::failed, 200, failure + "zstd: Unknown frame descriptor"}},
      {"unknown coding",
       answer("Content-Encoding: gzip, compress\r\n", "xyz"),
       {Progress::failed, 200, "Unrecognized content encoding type: compress"}},
      {"six codings",
       answer("Content-Encoding: gzip,gzip,gzip,gzip,gzip,gzip\r\n", "x"),
       {Progress::failed, 200, "Too many content encodings (more than 5)"}},
  });
}

TEST(ResponseReader, LimitsTheDecodedBody) {
  const std::string eleven = "hello world";
  // Compresses to a small fraction of the 65536 bytes allowed below, so a limit on the bytes
  // received would let it pass; the limit has to hold for the decoded output.
  const std::string zeros(kLimit, '\0');
  // The limit is inclusive: 11 bytes pass at 11 and fail at 10, however the body is framed. In the
  // last row, the announced length is far above the 1 MiB limit, yet the expected error is the one
  // for a body cut short, 10000000000 - 3 = 9999999997. So the limit counts bytes that arrived,
  // and an announced length alone must not trigger it.
  expect_outcomes({
      {"at the limit", answer("", eleven), {Progress::done, 200, eleven}, 11},
      {"Content-Length beyond it",
       answer("", eleven),
       {Progress::failed, 200, "Response body larger than 10 bytes"},
       10},
      {"chunked beyond it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "
       "\r\n5\r\nworld\r\n0\r\n\r\n",
       {Progress::failed, 200, "Response body larger than 10 bytes"},
       10},
      {"up to the end of the connection, beyond it",
       "HTTP/1.1 200 OK\r\n\r\n" + eleven,
       {Progress::failed, 200, "Response body larger than 10 bytes"},
       10},
      {"gzip beyond it",
       answer("Content-Encoding: gzip\r\n", gzip(page())),
       {Progress::failed, 200, "Response body larger than 1000 bytes"},
       1000},
      {"gzip of 1 MiB of zeros",
       answer("Content-Encoding: gzip\r\n", gzip(zeros)),
       {Progress::failed, 200, "Response body larger than 65536 bytes"},
       65536},
      {"brotli of 1 MiB of zeros",
       answer("Content-Encoding: br\r\n", test::brotli(zeros)),
       {Progress::failed, 200, "Response body larger than 65536 bytes"},
       65536},
      // Reserving the whole announced length would run out of memory.
      {"a Content-Length of 10 GB, cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\nabc",
       {Progress::failed, 200, "transfer closed with 9999999997 bytes remaining to read"}},
  });
}

TEST(ResponseReader, FailsAnAnswerCutShort) {
  // With a Content-Length the message counts what is missing, 10 - 5 = 5, even if the close falls
  // inside a later line of the head; status 200 is then kept. A chunked body is complete only
  // after the blank line that ends its trailer, so "0" and its line end are not enough. "Empty
  // reply" is for no bytes at all: a lone 100 Continue gives the general message, with status 0 as
  // no final head came.
  expect_outcomes({
      {"empty reply", "", {Progress::failed, 0, "Empty reply from server"}},
      {"body cut short of its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       {Progress::failed, 200, "transfer closed with 5 bytes remaining to read"}},
      {"body cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n wor",
       {Progress::failed, 200, std::string(kCutShort)}},
      {"body cut before its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       {Progress::failed, 200, std::string(kCutShort)}},
      {"body cut after the last chunk, before the trailer's end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
       {Progress::failed, 200, std::string(kCutShort)}},
      {"head cut short inside its status line",
       "HTTP/1.1 2",
       {Progress::failed, 0, std::string(kCutShort)}},
      {"head cut short of a length it gave",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Ty",
       {Progress::failed, 200, "transfer closed with 4 bytes remaining to read"}},
      {"nothing after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\n",
       {Progress::failed, 0, std::string(kCutShort)}},
  });
}

// What servers send that curl and Chromium both read: each row the shape, with the kind
// of server that sends it.
TEST(ResponseReader, ReadsWhatCurlAndChromiumRead) {
  // 18 bytes, so a chunk with all of it has the size 12 in hex, and the 13 bytes left after a
  // first chunk of 5 have the size d.
  const std::string body = "<a href='/x'>x</a>";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string chunked = "5\r\n" + body.substr(0, 5) + "\r\n" + hex(body.size() - 5) + "\r\n" +
                              body.substr(5) + "\r\n0\r\n\r\n";
  // Expects the full body, so a row that framed it wrongly would fail on the text even with the
  // right status. The last three rows expect an empty body and spell out their Outcome.
  const auto done = [&](int status) { return Outcome{Progress::done, status, body}; };
  // Where framing fields compete, chunked beats Content-Length in either order, and a length too
  // large to hold counts as none. The 17-digit chunk size is 15 zeros and "12": its value matters,
  // not its number of digits. The rows at the end differ from those in FailsAnAnswerCutShort in
  // that the status is there and no length was promised, so the close leaves nothing owed. In the
  // very last one no LF arrives, so what looks like a length and a body belongs to the status
  // line.
  expect_outcomes({
      // Tomcat's containers; others measured it on 296 of the top million sites.
      {"no reason phrase, no space", "HTTP/1.1 200\r\n" + length + "\r\n" + body, done(200)},
      {"no reason phrase", "HTTP/1.1 200 \r\n" + length + "\r\n" + body, done(200)},
      {"two spaces before the status", "HTTP/1.1  200 OK\r\n" + length + "\r\n" + body, done(200)},
      {"no space between status and reason", "HTTP/1.1 200OK\r\n" + length + "\r\n" + body,
       done(200)},
      // Hand-written servers.
      {"lower-case http/", "http/1.1 200 OK\r\n" + length + "\r\n" + body, done(200)},
      {"lower-case http/, status as written", "http/1.1 404 Not Found\r\n" + length + "\r\n" + body,
       done(404)},
      // Front ends that write their own protocol's version.
      {"HTTP/2", "HTTP/2 200\r\n" + length + "\r\n" + body, done(200)},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n" + length + "\r\n" + body, done(200)},
      {"HTTP/3", "HTTP/3 200\r\n" + length + "\r\n" + body, done(200)},
      // Hostile servers; the log shows U+FFFD for the control characters.
      {"control characters in the reason",
       "HTTP/1.1 200 O\x1b[31mK\x7f\r\n" + length + "\r\n" + body, done(200)},
      // Legacy Java, embedded and hand-written servers.
      {"LF alone everywhere",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\n" + body.substr(0, 5) + "\n" +
           hex(body.size() - 5) + "\n" + body.substr(5) + "\n0\n\n",
       done(200)},
      {"LF alone after the status line", "HTTP/1.1 200 OK\n" + length + "\r\n" + body, done(200)},
      {"CR LF and LF mixed, a CR alone inside the status line",
       "HTTP/1.1 200 O\rK\r\n" + length + "\n" + body, done(200)},
      // Hand-typed server configuration.
      {"blanks before a field's colon",
       "HTTP/1.1 200 OK\r\nContent-Length \t: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       done(200)},
      {"a space inside a field name", "HTTP/1.1 200 OK\r\nX Y: z\r\n" + length + "\r\n" + body,
       done(200)},
      {"a field with an empty name", "HTTP/1.1 200 OK\r\n: z\r\n" + length + "\r\n" + body,
       done(200)},
      {"obsolete line folding",
       "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\n" + length + "\r\n" + body, done(200)},
      // Application code that sets a length while its server chunks: chunked wins.
      {"Content-Length, then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       done(200)},
      {"chunked, then Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked,
       done(200)},
      {"chunked, in capitals and twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked, CHUNKED\r\n\r\n" + chunked, done(200)},
      {"chunked on HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       done(200)},
      // Old servers.
      {"Transfer-Encoding: identity after Content-Length",
       "HTTP/1.1 200 OK\r\n" + length + "Transfer-Encoding: identity\r\n\r\n" + body, done(200)},
      {"Transfer-Encoding: identity before Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n" + length + "\r\n" + body, done(200)},
      {"the same Content-Length twice, and listed",
       "HTTP/1.1 200 OK\r\n" + length + length + "Content-Length: " + std::to_string(body.size()) +
           ", " + std::to_string(body.size()) + "\r\n\r\n" + body,
       done(200)},
      {"Content-Length with a plus sign and zeros",
       "HTTP/1.1 200 OK\r\nContent-Length: +00" + std::to_string(body.size()) + "\r\n\r\n" + body,
       done(200)},
      {"Content-Length too large to hold: up to the end of the connection",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" + body, done(200)},
      // ESP8266 and ESP32 firmware servers, old Tomcat.
      {"spaces after a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(body.size()) + "   \r\n" +
           body + "\r\n0  ;last\r\n\r\n",
       done(200)},
      {"a chunk size of 17 digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(17 - hex(body.size()).size(), '0') + hex(body.size()) + "\r\n" + body +
           "\r\n0\r\n\r\n",
       done(200)},
      {"a trailer with a folded field and a CR inside a line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(body.size()) + "\r\n" + body +
           "\r\n0\r\nX-A: 1\r\n 2\r\nX-B: a\rb\n\r\n",
       done(200)},
      // A head that the close cuts short is a head without a body.
      {"status line alone, then the close", "HTTP/1.1 200 OK\r\n", {Progress::done, 200, ""}},
      {"a head cut after a field",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n",
       {Progress::done, 200, ""}},
      {"CR alone as every line end: one status line",
       "HTTP/1.1 200 OK\rContent-Length: 2\r\rok",
       {Progress::done, 200, ""}},
  });
}

// What curl and Chromium both refuse is refused, in one line; so is what only one of them
// reads, as it was before (a tab after the version or a chunk size, a field line without
// a colon, a version other than those above, a length that is no number).
TEST(ResponseReader, RefusesWhatCurlOrChromiumRefuses) {
  // Grows in lines of 1012 bytes to at least 300 KiB, so the limit is passed in the middle of the
  // fields, long before the blank line.
  std::string oversized = "HTTP/1.1 200 OK\r\n";
  while (oversized.size() < 300 * 1024) oversized += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  oversized += "\r\nok";
  const std::string too_large = "Oversized header block from server: more than 262144 bytes";
  const std::string version = "Unsupported HTTP version in response";
  const std::string code = "Unsupported response code in HTTP response";
  const std::string bad_size = "Illegal or missing hexadecimal sequence in chunked-encoding";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Takes the text by value and moves it into the Outcome. A status of 0 goes with faults in the
  // head, 200 with faults in the chunks after a good head.
  const auto failed = [](int status, std::string text) {
    return Outcome{Progress::failed, status, std::move(text)};
  };
  // The NUL rows give std::string an explicit length, because converting from a plain literal
  // stops at the first NUL. In the last row, a control character follows 10 bytes past the limit:
  // the size error must win even when everything arrives in a single piece, or the message would
  // depend on the slicing.
  expect_outcomes({
      {"no status line (HTTP/0.9)", "<html><body>hello</body></html>",
       failed(0, "Received HTTP/0.9 when not allowed")},
      {"a blank line before the status line", "\r\nHTTP/1.1 200 OK\r\n\r\n",
       failed(0, "Received HTTP/0.9 when not allowed")},
      {"HTTP without a version", "HTTP 200 OK\r\n\r\n",
       failed(0, "Received HTTP/0.9 when not allowed")},
      {"a tab after the version", "HTTP/1.1\t200 OK\r\n\r\n", failed(0, version)},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n",
       failed(0, "Unsupported HTTP version (1.2) in response")},
      {"a two-digit minor version", "HTTP/1.10 200 OK\r\n\r\n", failed(0, version)},
      {"status not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", failed(0, code)},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", failed(0, code)},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", failed(0, code)},
      {"a NUL in the reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 19),
       failed(0, "Nul byte in header")},
      {"a NUL in a field", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27),
       failed(0, "Nul byte in header")},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
       failed(0, "Header without colon")},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
       failed(0, "Conflicting Content-Length values from server")},
      {"two different lengths listed", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok",
       failed(0, "Conflicting Content-Length values from server")},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nok",
       failed(0, "Invalid Content-Length: value")},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nok",
       failed(0, "Invalid Content-Length: value")},
      {"a chunk size that is not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", failed(200, bad_size)},
      {"a chunk size with 0x", chunked + "0x5\r\nhello\r\n0\r\n\r\n", failed(200, bad_size)},
      {"blanks before a chunk size", chunked + " 5\r\nhello\r\n0\r\n\r\n", failed(200, bad_size)},
      {"a tab after a chunk size", chunked + "5\t\r\nhello\r\n0\r\n\r\n", failed(200, bad_size)},
      {"text after a chunk size", chunked + "5 x\r\nhello\r\n0\r\n\r\n", failed(200, bad_size)},
      {"a chunk size beyond 63 bits", chunked + "fffffffffffffffff\r\nhello\r\n0\r\n\r\n",
       failed(200, "Too long hexadecimal number in chunked-encoding")},
      {"chunk data not followed by its line end", chunked + "5\r\nhelloXY\r\n0\r\n\r\n",
       failed(200, "Malformed encoding found in chunked-encoding")},
      {"a CR alone after a chunk size", chunked + "5\rhello\r\n0\r\n\r\n",
       failed(200, "Malformed encoding found in chunked-encoding")},
      {"a trailer line without a colon", chunked + "5\r\nhello\r\n0\r\nno colon\r\n\r\n",
       failed(200, "Trailer line without colon in chunked-encoding")},
      {"a chunk header over the limit",
       chunked + "5;x=" + std::string(300 * 1024, 'x') + "\r\nhello\r\n0\r\n\r\n",
       failed(200, "Chunk header or trailer section larger than 262144 bytes")},
      {"a head one byte over the limit", head_of_size(kHeadLimit + 1), failed(0, too_large)},
      {"a head of 300 KiB", oversized, failed(0, too_large)},
      {"a head over the limit that breaks a rule past it",
       oversized.substr(0, kHeadLimit + 10) + "\x01\r\n\r\n", failed(0, too_large)},
  });
}

// The head kept is that of the final answer, whatever came before it or in its trailer.
TEST(ResponseReader, KeepsTheHeadOfTheFinalAnswer) {
  // The same fields appear in the 103 head, in the final 302 head and in the trailer, with
  // different values, so a value taken from the wrong place shows. Within the final head, Location
  // and Content-Type come twice and the later one counts, while cookies add up in order. Field
  // names vary in case, and the blanks around "Found" are to be trimmed.
  const std::string bytes =
      "HTTP/1.1 103 Early Hints\r\nLocation: /early\r\nSet-Cookie: early=1\r\n"
      "Content-Type: text/early\r\n\r\n"
      "HTTP/1.0 302  Found  \r\nSet-Cookie: a=1; Path=/\r\nLocation: /first\r\n"
      "Content-Type: text/plain\r\nset-cookie: b=2\r\nLOCATION: /second\r\n"
      "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nmove\r\n0\r\nSet-Cookie: trailer=1\r\nLocation: /trailer\r\n\r\n";
  for_each_slicing(bytes, [&](const std::vector<std::string_view>& pieces) {
    ResponseHead head;
    const Outcome outcome =
        read(pieces, kLimit, [&](ResponseReader& reader) { head = reader.head(); });
    EXPECT_EQ(outcome, (Outcome{Progress::done, 302, "move"}));
    // Major and minor version as one number: 10 for HTTP/1.0, 11 for HTTP/1.1.
    EXPECT_EQ(head.version, 10);
    EXPECT_EQ(head.reason, "Found");
    EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(head.location, "/second");
    EXPECT_EQ(head.set_cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    // The head is checked by several EXPECT lines, so the test's own failure state decides whether
    // to go on. It covers the whole test so far, which is enough to stop at the first bad slicing.
    return !testing::Test::HasFailure();
  });

  ResponseHead head;
  read({"HTTP/1.1 200 OK\r\nLocation:\r\nContent-Length: 0\r\n\r\n"}, kLimit,
       [&](ResponseReader& reader) { head = reader.head(); });
  // A Location that is present but empty must differ from one that is absent: an empty optional
  // would not compare equal to "". The absent case follows below with has_value().
  EXPECT_EQ(head.location, "");
  EXPECT_EQ(head.content_type, "");
  EXPECT_EQ(head.reason, "OK");
  EXPECT_EQ(head.version, 11);
  read({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, kLimit,
       [&](ResponseReader& reader) { head = reader.head(); });
  EXPECT_FALSE(head.location.has_value());
  // Blanks before the colon, and a value folded over lines, as one value.
  read({"HTTP/1.1 200\nContent-Type \t: text/html;\n  charset=utf-8 \r\nLocation\t:/y\n\n"}, kLimit,
       [&](ResponseReader& reader) { head = reader.head(); });
  // The line end and the two blanks of the fold have become a single space, and the blank at the
  // end of the value is gone.
  EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(head.location, "/y");
  EXPECT_EQ(head.reason, "");
}

// The caller may stop once the head is there: a redirect's body is never waited for.
TEST(ResponseReader, TellsWhenTheHeadIsDone) {
  // Drives the reader directly instead of through read(), because the states between two feeds are
  // the point and finish() must not be called.
  ResponseReader reader(kLimit);
  EXPECT_FALSE(reader.answered());
  EXPECT_EQ(reader.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 301 Moved\r\nLocation: /x\r\n"),
            Progress::more);
  // The interim 100 has passed and the status line of the 301 is in, but its blank line is not, so
  // the head cannot be done yet.
  EXPECT_TRUE(reader.answered());
  EXPECT_FALSE(reader.head_done());
  // 16 of the 100 announced bytes have arrived, so the answer is still `more` although the head is
  // complete and can be used.
  EXPECT_EQ(reader.feed("Content-Length: 100\r\n\r\npart of the body"), Progress::more);
  // ASSERT rather than EXPECT, so the test stops here instead of reading a head that is not
  // complete.
  ASSERT_TRUE(reader.head_done());
  EXPECT_EQ(reader.head().status, 301);
  EXPECT_EQ(reader.head().location, "/x");
}

}  // namespace
}  // namespace quorvel

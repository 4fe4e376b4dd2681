// The answer to a GET, read from the bytes the server sends.
//
// The framing is Boost.Beast's HTTP/1 parser on plain buffers: its hooks hand over the
// status line, the fields and the body as they are parsed, so that the body goes from
// the bytes received to the decoder or the body string without a copy in between. Beast
// rather than libhttp-parser-dev: node's http-parser is archived by its maintainers in
// favour of llhttp, which Debian 12 does not package; Beast is maintained within Boost,
// parses incrementally from plain buffers, and limits the size of a head itself.
//
// The answer must not depend on how the bytes are sliced. Beast's own checks nearly
// ensure it; two places need help, both about the head. Beast counts its header limit
// from wherever the unconsumed bytes begin, and it consumes a head field by field, so
// the limit is counted here from the start of the answer, and the parser is never shown
// more of a head than that. And after one incomplete look at a head, Beast waits for the
// blank line that ends it before parsing again, so a head that breaks a rule before the
// server stops sending is refused when it comes whole, but only counts as cut short when
// it comes in pieces; a head left incomplete is therefore parsed once more, whole, by a
// fresh parser, whose verdict is the one given.

#include "http_client/response_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "common/text.h"
#include "http_client/content_decoding.h"

namespace quorvel {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using BeastText = boost::beast::string_view;

// The most a head (status line, fields, blank line) may take, and the most a chunk
// header or a trailer section may.
constexpr std::size_t kHeadLimit = 256 * 1024;
// The most reserved for a body ahead of its bytes, whatever its Content-Length says.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

constexpr std::string_view kCutShort = "transfer closed with outstanding read data remaining";

std::string_view view(BeastText text) {
  return {text.data(), text.size()};
}

// What the parser's hooks build of the answers on one connection.
struct Answer {
  explicit Answer(std::size_t max_body) : max_body(max_body) {}

  std::size_t max_body;
  ResponseHead head;                        // of the answer being read
  std::string content_encoding;             // its Content-Encoding values, joined by commas
  bool final_head = false;                  // the head of the answer after any 1xx is complete
  std::optional<ContentDecoding> decoding;  // from then on
  std::string body;
  std::string failure;  // why a hook stopped the parser
};

std::string body_too_large(std::size_t limit) {
  return "Response body larger than " + size_text(limit, "bytes");
}

// The text for a parse that stopped with `ec`.
std::string describe(const error_code& ec, const Answer& answer) {
  if (!answer.failure.empty()) return answer.failure;
  if (ec == http::error::header_limit) {
    return "Oversized header block from server: more than " + size_text(kHeadLimit, "bytes");
  }
  return "Malformed answer from server: " + ec.message();
}

// Beast's response parser, its hooks writing to an Answer.
class Parser final : public http::basic_parser<false> {
 public:
  explicit Parser(Answer& answer) : answer_(answer) {
    eager(true);
    header_limit(kHeadLimit);
    // No limit here: the decoded body has one of its own. Not boost::none, which this
    // Beast compares as below every Content-Length, refusing any body that has one.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  void on_request_impl(http::verb, BeastText, BeastText, int, error_code&) override {}

  void on_response_impl(int code, BeastText reason, int version, error_code& ec) override {
    if (code < 100) return stop(ec, "Malformed answer from server: status code below 100");
    answer_.head = ResponseHead{};
    answer_.head.status = code;
    answer_.head.version = version;
    answer_.head.reason = std::string(trim_any(view(reason), kBlanks));
    answer_.content_encoding.clear();
  }

  void on_field_impl(http::field name, BeastText, BeastText value, error_code&) override {
    if (answer_.final_head) return;  // a trailer's field: the head is what came before the body
    ResponseHead& head = answer_.head;
    switch (name) {
      case http::field::content_type:
        head.content_type = std::string(view(value));
        break;
      case http::field::location:
        head.location = std::string(view(value));
        break;
      case http::field::last_modified:
        head.last_modified = std::string(view(value));
        break;
      case http::field::set_cookie:
        head.set_cookies.emplace_back(view(value));
        break;
      case http::field::content_encoding:
        if (!answer_.content_encoding.empty()) answer_.content_encoding += ',';
        answer_.content_encoding += view(value);
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code&) override {
    if (answer_.head.status < 200) return;  // an interim answer: the next one follows
    answer_.final_head = true;
    answer_.decoding.emplace(answer_.content_encoding);
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (!length) return;
    answer_.body.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({*length, kMaxReserve, answer_.max_body})));
  }

  std::size_t on_body_impl(BeastText body, error_code& ec) override {
    take(view(body), ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, BeastText, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, BeastText body, error_code& ec) override {
    take(view(body), ec);
    return body.size();
  }

  void on_finish_impl(error_code& ec) override {
    if (answer_.decoding && answer_.decoding->finish() == ContentDecoding::Result::failed) {
      stop(ec, answer_.decoding->error());
    }
  }

  void take(std::string_view bytes, error_code& ec) {
    std::string& body = answer_.body;
    if (!answer_.decoding || answer_.decoding->identity()) {
      if (bytes.size() > answer_.max_body - body.size()) {
        return stop(ec, body_too_large(answer_.max_body));
      }
      body.append(bytes);
      return;
    }
    switch (answer_.decoding->decode(bytes, body, answer_.max_body)) {
      case ContentDecoding::Result::ok:
        break;
      case ContentDecoding::Result::too_large:
        return stop(ec, body_too_large(answer_.max_body));
      case ContentDecoding::Result::failed:
        return stop(ec, answer_.decoding->error());
    }
  }

  void stop(error_code& ec, std::string text) {
    answer_.failure = std::move(text);
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
  }

  Answer& answer_;
};

}  // namespace

struct ResponseReader::State {
  explicit State(std::size_t max_body) : answer(max_body) { parser.emplace(answer); }

  Answer answer;
  std::optional<Parser> parser;  // for the answer being read: one per answer, 1xx included
  Progress progress = Progress::more;
  std::string error;
  bool answered = false;
  std::string pending;  // bytes received that the parser has not taken yet
  std::string head;     // the bytes of an incomplete head that the parser has taken

  // Gives `data` to the parser, taking what it used off the front.
  void take(std::string_view& data) {
    while (progress == Progress::more && !data.empty()) {
      const bool in_head = !parser->is_header_done();
      const std::size_t window = in_head ? kHeadLimit - head.size() : kHeadLimit;
      const std::string_view given = data.substr(0, window);
      error_code ec;
      const std::size_t used =
          parser->put(boost::asio::const_buffer(given.data(), given.size()), ec);
      if (in_head) {
        if (parser->is_header_done()) {
          head.clear();
        } else {
          head.append(given.data(), used);
        }
      }
      data.remove_prefix(used);
      if (ec == http::error::need_more) {
        // The parser wants more than it was shown: a whole window unparsed is too much,
        // else the rest of `data` is next, if any.
        const std::size_t left = given.size() - used;
        if (!parser->is_header_done() && left == kHeadLimit - head.size()) {
          return fail(head_verdict(data.substr(0, left), true));
        }
        if (parser->is_header_done() && left == kHeadLimit) {
          return fail("Malformed answer from server: chunk header or trailer section larger than " +
                      size_text(kHeadLimit, "bytes"));
        }
        if (data.size() > left) continue;
        return;
      }
      if (ec) return fail(describe(ec, answer));
      if (parser->is_done()) {
        if (answer.final_head) {
          progress = Progress::done;
          return;
        }
        parser.emplace(answer);  // after an interim answer, the next one
        head.clear();
      } else if (used == 0) {
        return;
      }
    }
  }

  // The server has closed its side.
  void finish() {
    if (progress != Progress::more) return;
    if (!answered) return fail("Empty reply from server");
    if (!parser->got_some()) return fail(std::string(kCutShort));  // nothing after a 1xx
    if (!parser->is_header_done()) return fail(head_verdict(pending, false));
    error_code ec;
    parser->put_eof(ec);
    if (ec == http::error::partial_message) {
      if (const auto left = parser->content_length_remaining()) {
        return fail("transfer closed with " + std::to_string(*left) + " bytes remaining to read");
      }
      return fail(std::string(kCutShort));
    }
    if (ec) return fail(describe(ec, answer));
    if (parser->is_done()) {
      progress = Progress::done;
    } else {
      fail(std::string(kCutShort));
    }
  }

  // Why an incomplete head, followed by `rest`, goes no further: what a fresh parser
  // makes of it whole; `full` when it fills the head's limit.
  std::string head_verdict(std::string_view rest, bool full) const {
    Answer scratch(answer.max_body);
    Parser probe(scratch);
    probe.skip(true);  // the head alone
    const std::string whole = head + std::string(rest);
    error_code ec;
    probe.put(boost::asio::const_buffer(whole.data(), whole.size()), ec);
    if (ec && ec != http::error::need_more) return describe(ec, scratch);
    return full ? describe(http::error::header_limit, scratch) : std::string(kCutShort);
  }

  void fail(std::string text) {
    progress = Progress::failed;
    error = std::move(text);
  }
};

ResponseReader::ResponseReader(std::size_t max_body_bytes)
    : state_(std::make_unique<State>(max_body_bytes)) {}

ResponseReader::~ResponseReader() = default;

ResponseReader::Progress ResponseReader::feed(std::string_view bytes) {
  State& s = *state_;
  if (s.progress != Progress::more || bytes.empty()) return s.progress;
  s.answered = true;
  try {
    if (s.pending.empty()) {
      s.take(bytes);  // straight from the caller's bytes: a body is not copied on its way
      if (s.progress == Progress::more) s.pending.assign(bytes);
    } else {
      s.pending.append(bytes);
      std::string_view rest = s.pending;
      s.take(rest);
      s.pending.erase(0, s.pending.size() - rest.size());
    }
  } catch (const std::bad_alloc&) {
    s.fail("Out of memory");
  }
  if (s.progress != Progress::more) {
    s.pending = std::string();  // what follows an answer is not read
    s.head = std::string();
  }
  return s.progress;
}

ResponseReader::Progress ResponseReader::finish() {
  State& s = *state_;
  try {
    s.finish();
  } catch (const std::bad_alloc&) {
    s.fail("Out of memory");
  }
  return s.progress;
}

bool ResponseReader::head_done() const {
  return state_->answer.final_head;
}

const ResponseHead& ResponseReader::head() const {
  return state_->answer.head;
}

std::string ResponseReader::take_body() {
  return std::move(state_->answer.body);
}

const std::string& ResponseReader::error() const {
  return state_->error;
}

bool ResponseReader::answered() const {
  return state_->answered;
}

}  // namespace quorvel

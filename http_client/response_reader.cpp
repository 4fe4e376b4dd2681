// The answer to a GET, read from the bytes the server sends, in whatever slices they
// arrive: the head line by line (answer_head), then the body by its framing (a length,
// chunks, or the end of the connection), its codings undone as it comes.
//
// Our own reader, read as leniently as curl and Chromium both read answers: no
// packaged parser does. Boost.Beast refuses by design much that both read (a status line
// without a reason phrase, LF alone as a line end, blanks before a field's colon,
// Content-Length beside chunked, blanks after a chunk size), and libhttp-parser, archived
// by its maintainers, refuses some of it even in its lenient modes. Each tolerance
// stands where it is taken, with the kind of server that needs it. The fuzz target
// holds it to Beast's verdict on well-formed answers.
//
// Every verdict depends only on the bytes, never on how they are sliced: each check is
// made on a whole line or at a fixed byte position, and the limits count from the start
// of the head.

#include "http_client/response_reader.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/text.h"
#include "http_client/answer_head.h"
#include "http_client/chunked_body.h"
#include "http_client/content_decoding.h"

namespace quorvel {

namespace {

// The most a head (status line, fields, blank line) may take.
constexpr std::size_t kHeadLimit = 256 * 1024;
// The most reserved for a body ahead of its bytes, whatever its Content-Length says.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

constexpr std::string_view kCutShort = "transfer closed with outstanding read data remaining";

void join(std::string& list, std::string_view value) {
  if (!list.empty()) list += ',';
  list += value;
}

}  // namespace

struct ResponseReader::State {
  explicit State(std::size_t max_body) : max_body(max_body) {}

  enum class Phase { status_line, fields, body };

  std::size_t max_body;
  Progress progress = Progress::more;
  std::string error;
  bool answered = false;

  // The head of the answer being read; a 1xx answer's is replaced by the next one's.
  Phase phase = Phase::status_line;
  std::string line;            // the line being read, up to its LF
  std::size_t head_bytes = 0;  // of this answer's head so far
  ResponseHead head;
  FramingFields framing;
  // The field read last, which the next line may continue: which of those kept it is,
  // and its value so far.
  enum class Field {
    none,
    content_type,
    location,
    last_modified,
    set_cookie,
    content_encoding,
    transfer_encoding,
    content_length
  };
  Field field = Field::none;
  std::string field_value;
  bool saw_field = false;  // a field line has come since the status line
  bool final_head = false;

  // The final answer's body.
  BodyFraming::Kind kind = BodyFraming::Kind::until_close;
  std::uint64_t left = 0;  // of a body framed by its length
  ChunkedBody chunks;
  std::optional<ContentDecoding> decoding;
  std::string body;

  void fail(std::string text) {
    progress = Progress::failed;
    error = std::move(text);
  }

  // Takes what it can of `bytes` off their front.
  void take(std::string_view& bytes) {
    while (progress == Progress::more && !bytes.empty()) {
      if (phase == Phase::body) {
        take_body(bytes);
      } else {
        take_head(bytes);
      }
    }
  }

  void take_head(std::string_view& bytes) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (n > kHeadLimit - head_bytes) {
      return fail("Oversized header block from server: more than " +
                  size_text(kHeadLimit, "bytes"));
    }
    head_bytes += n;
    line.append(bytes.data(), lf == std::string_view::npos ? n : lf);
    bytes.remove_prefix(n);
    if (phase == Phase::status_line && !may_begin_status_line(line)) {
      return fail("Received HTTP/0.9 when not allowed");
    }
    if (lf == std::string_view::npos) return;
    // LF alone ends a line as CR LF does: legacy Java, embedded and hand-written servers.
    std::string_view text = line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    take_line(text);
    line.clear();
  }

  void take_line(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail("Nul byte in header");
    if (phase == Phase::status_line) {
      StatusLine status;
      if (std::string why = read_status_line(text, status); !why.empty()) return fail(why);
      head = ResponseHead{};
      head.status = status.status;
      head.version = status.version;
      head.reason = std::string(status.reason);
      framing = FramingFields{};
      saw_field = false;
      framing.status = status.status;
      phase = Phase::fields;
      return;
    }
    // An empty line ends the head; so does a line that begins with CR, as curl reads it.
    if (text.empty() || text.front() == '\r') return end_head();
    if (continues_field(text)) {
      // Obsolete line folding: the value goes on, one space in place of the line break.
      if (field != Field::none) field_value.append(" ").append(trim_blanks(text));
      if (field != Field::none || saw_field) return;
    }
    const std::optional<FieldLine> line = split_field_line(text);
    if (!line) return fail("Header without colon");
    keep_field();
    saw_field = true;
    field = field_kind(line->name);
    if (field != Field::none) field_value = line->value;
  }

  // Which of the fields kept `name` is.
  static Field field_kind(std::string_view name) {
    const auto is = [&](std::string_view known) { return equals_ignoring_ascii_case(name, known); };
    switch (name.empty() ? '\0' : ascii_lower(name.front())) {
      case 'c':
        if (is("Content-Type")) return Field::content_type;
        if (is("Content-Encoding")) return Field::content_encoding;
        if (is("Content-Length")) return Field::content_length;
        return Field::none;
      case 'l':
        if (is("Location")) return Field::location;
        if (is("Last-Modified")) return Field::last_modified;
        return Field::none;
      case 's':
        return is("Set-Cookie") ? Field::set_cookie : Field::none;
      case 't':
        return is("Transfer-Encoding") ? Field::transfer_encoding : Field::none;
      default:
        return Field::none;
    }
  }

  // Keeps what the crawl and the framing need of the field read last.
  void keep_field() {
    switch (std::exchange(field, Field::none)) {
      case Field::none:
        return;
      case Field::content_type:
        head.content_type = std::move(field_value);
        return;
      case Field::location:
        head.location = std::move(field_value);
        return;
      case Field::last_modified:
        head.last_modified = std::move(field_value);
        return;
      case Field::set_cookie:
        head.set_cookies.push_back(std::move(field_value));
        return;
      case Field::content_encoding:
        return join(framing.content_encoding, field_value);
      case Field::transfer_encoding:
        return join(framing.transfer_encoding, field_value);
      case Field::content_length:
        framing.content_length_seen = true;
        return join(framing.content_length, field_value);
    }
  }

  void end_head() {
    keep_field();
    phase = Phase::status_line;
    head_bytes = 0;
    if (head.status < 200) return;  // an interim answer: the next one follows
    BodyFraming body_framing = frame_body(framing);
    if (!body_framing.error.empty()) return fail(std::move(body_framing.error));
    final_head = true;
    phase = Phase::body;
    kind = body_framing.kind;
    decoding.emplace(body_framing.codings);
    if (kind == BodyFraming::Kind::length) {
      left = body_framing.length;
      body.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>({left, kMaxReserve, max_body})));
    }
    if (kind == BodyFraming::Kind::none || (kind == BodyFraming::Kind::length && left == 0)) {
      end_body();
    }
  }

  void take_body(std::string_view& bytes) {
    switch (kind) {
      case BodyFraming::Kind::length: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
        take_data(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left -= n;
        if (left == 0 && progress == Progress::more) end_body();
        return;
      }
      case BodyFraming::Kind::chunked: {
        std::string_view data;
        const ChunkedBody::Progress step = chunks.next(bytes, data);
        take_data(data);
        if (progress != Progress::more) return;
        if (step == ChunkedBody::Progress::failed) return fail(chunks.error());
        if (step == ChunkedBody::Progress::done) end_body();
        return;
      }
      case BodyFraming::Kind::until_close:
        take_data(bytes);
        bytes = {};
        return;
      case BodyFraming::Kind::none:
        bytes = {};
        return;
    }
  }

  void take_data(std::string_view data) {
    if (data.empty()) return;
    if (decoding->identity()) {
      if (data.size() > max_body - body.size()) return fail(body_too_large());
      body.append(data);
      return;
    }
    switch (decoding->decode(data, body, max_body)) {
      case ContentDecoding::Result::ok:
        break;
      case ContentDecoding::Result::too_large:
        return fail(body_too_large());
      case ContentDecoding::Result::failed:
        return fail(decoding->error());
    }
  }

  void end_body() { progress = Progress::done; }

  // The server has closed its side.
  void finish() {
    if (progress != Progress::more) return;
    if (!answered) return fail("Empty reply from server");
    if (phase != Phase::body) end_cut_head();
    if (progress != Progress::more) return;
    if (phase != Phase::body) return fail(std::string(kCutShort));
    switch (kind) {
      case BodyFraming::Kind::length:
        return fail("transfer closed with " + std::to_string(left) + " bytes remaining to read");
      case BodyFraming::Kind::chunked:
        return fail(std::string(kCutShort));
      case BodyFraming::Kind::until_close:
      case BodyFraming::Kind::none:
        return end_body();
    }
  }

  // A head that the close cuts short ends there, as curl and Chromium both read it: the
  // fields before it count, a line left without its LF does not, unless it is the status
  // line (a server that ends its lines with CR alone sends its whole head as one).
  void end_cut_head() {
    if (phase == Phase::status_line) {
      StatusLine status;
      if (line.empty() || line.find('\0') != std::string::npos ||
          !read_status_line(line, status).empty()) {
        return;
      }
      take_line(line);
    }
    line.clear();
    end_head();
  }

  std::string body_too_large() const {
    return "Response body larger than " + size_text(max_body, "bytes");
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
    s.take(bytes);  // what follows the answer's end is not read
  } catch (const std::bad_alloc&) {
    s.fail("Out of memory");
  }
  if (s.progress != Progress::more) s.line = std::string();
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
  return state_->final_head;
}

const ResponseHead& ResponseReader::head() const {
  return state_->head;
}

std::string ResponseReader::take_body() {
  return std::move(state_->body);
}

const std::string& ResponseReader::error() const {
  return state_->error;
}

bool ResponseReader::answered() const {
  return state_->answered;
}

}  // namespace quorvel

// The reader of a server's answer on any bytes, in any slicing. The outcome (done or
// failed, the error, the head, the body) must be the one of the same bytes fed whole;
// a body read is within the limit; an error is one line; an ended answer stays as it is.
// The work is bounded by the input: each byte is parsed once, and a decoded body stops
// at the limit however well it compresses. The same bytes as a whole exchange (the
// request sent, the answer read off a socket the server side then closes) end the same
// way, and leave no descriptor open.
//
// And a packaged parser agrees: on every answer that Boost.Beast's strict parser takes
// whole (a final status from 200, HTTP/1.0 or 1.1, framed by a length, by chunks alone or
// by the close, no coding to undo), the reader gives the same status, reason phrase,
// Content-Type, Location, Set-Cookie values and body.
//
// Input: one byte of flags, the lengths of the first slices, then the server's bytes.
//   bits 0-3: the number of slice lengths that follow, one byte each (0 is an empty
//             slice); the bytes after those slices are fed in one piece,
//   bit 4:    or one byte at a time.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "http_client/exchange.h"
#include "http_client/response_reader.h"
#include "tests/fuzz/check.h"

namespace {

using quorvel::ResponseHead;
using quorvel::ResponseReader;

constexpr std::size_t kLimit = 1024;

struct Outcome {
  ResponseReader::Progress progress;
  bool head_done;
  std::optional<ResponseHead> head;
  std::string text;  // the body when done, else the error
  bool answered;

  bool operator==(const Outcome& other) const {
    const auto same_head = [](const ResponseHead& a, const ResponseHead& b) {
      return a.status == b.status && a.version == b.version && a.reason == b.reason &&
             a.content_type == b.content_type && a.location == b.location &&
             a.set_cookies == b.set_cookies;
    };
    return progress == other.progress && head_done == other.head_done &&
           head.has_value() == other.head.has_value() && (!head || same_head(*head, *other.head)) &&
           text == other.text && answered == other.answered;
  }
};

Outcome read(const std::vector<std::string_view>& slices) {
  ResponseReader reader(kLimit);
  ResponseReader::Progress ended = ResponseReader::Progress::more;
  for (const std::string_view slice : slices) {
    const ResponseReader::Progress progress = reader.feed(slice);
    if (ended != ResponseReader::Progress::more) FUZZ_REQUIRE(progress == ended);
    ended = progress;
  }
  const ResponseReader::Progress progress = reader.finish();
  FUZZ_REQUIRE(progress != ResponseReader::Progress::more);
  if (ended != ResponseReader::Progress::more) FUZZ_REQUIRE(progress == ended);
  FUZZ_REQUIRE(reader.feed("HTTP/1.1 200 OK\r\n\r\n") == progress);
  FUZZ_REQUIRE(reader.finish() == progress);

  Outcome outcome{progress, reader.head_done(), std::nullopt, {}, reader.answered()};
  if (reader.head_done()) outcome.head = reader.head();
  if (progress == ResponseReader::Progress::done) {
    outcome.text = reader.take_body();
    FUZZ_REQUIRE(reader.head_done());
    FUZZ_REQUIRE(outcome.text.size() <= kLimit);
  } else {
    outcome.text = reader.error();
    FUZZ_REQUIRE(!outcome.text.empty());
    FUZZ_REQUIRE(outcome.text.find_first_of("\r\n") == std::string::npos);
  }
  if (outcome.head) {
    FUZZ_REQUIRE(outcome.head->status >= 200 && outcome.head->status <= 999);
    FUZZ_REQUIRE(outcome.head->version == 10 || outcome.head->version == 11);
  }
  return outcome;
}

// What Beast's parser makes of one answer: the head's fields before the body, and the body.
namespace http = boost::beast::http;
using BeastText = boost::beast::string_view;

class BeastAnswer final : public http::basic_parser<false> {
 public:
  BeastAnswer() {
    eager(true);
    header_limit(256 * 1024);
    body_limit(kLimit);
  }

  ResponseHead head;
  std::string body;
  bool coded = false;  // a coding to undo, or a transfer coding besides chunked

 private:
  static std::string text(BeastText t) { return std::string(t.data(), t.size()); }
  void on_request_impl(http::verb, BeastText, BeastText, int, boost::beast::error_code&) override {}
  void on_response_impl(int code, BeastText reason, int version,
                        boost::beast::error_code&) override {
    head.status = code;
    head.version = version;
    head.reason = std::string(quorvel::trim_any(text(reason), quorvel::kBlanks));
  }
  void on_field_impl(http::field name, BeastText, BeastText value,
                     boost::beast::error_code&) override {
    if (is_header_done()) return;  // a trailer
    switch (name) {
      case http::field::content_type:
        head.content_type = text(value);
        break;
      case http::field::location:
        head.location = text(value);
        break;
      case http::field::set_cookie:
        head.set_cookies.push_back(text(value));
        break;
      case http::field::content_encoding:
        coded = true;
        break;
      case http::field::transfer_encoding:
        coded = coded || !quorvel::equals_ignoring_ascii_case(text(value), "chunked");
        break;
      default:
        break;
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(BeastText data, boost::beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, BeastText, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, BeastText data,
                                 boost::beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// Beast's verdict on `bytes` whole, when it takes them as an answer the reader must read
// the same way; nothing otherwise.
std::optional<BeastAnswer> beast_reading(std::string_view bytes) {
  std::optional<BeastAnswer> parser;
  parser.emplace();
  boost::beast::error_code ec;
  parser->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more && parser->is_header_done()) parser->put_eof(ec);
  if (ec || !parser->is_done()) return std::nullopt;
  const ResponseHead& head = parser->head;
  if (head.status < 200 || (head.version != 10 && head.version != 11) || parser->coded) {
    return std::nullopt;
  }
  return parser;
}

// One end of a socket pair, as the exchange sees a connection.
class SocketWire : public quorvel::Wire {
 public:
  explicit SocketWire(int fd) : fd_(fd) {}
  Io send(std::string_view bytes, std::size_t& sent) override {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN ? Io::again : Io::failed;
    sent = static_cast<std::size_t>(n);
    return Io::ok;
  }
  Io receive(char* buffer, std::size_t size, std::size_t& received) override {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0) return errno == EAGAIN ? Io::again : Io::failed;
    if (n == 0) return Io::closed;
    received = static_cast<std::size_t>(n);
    return Io::ok;
  }
  bool wait(bool writable, Clock::time_point) override {
    pollfd p{fd_, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, 0) == 1;  // everything is in the socket before the exchange
  }
  std::string error() const override { return "socket error"; }

 private:
  int fd_;
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The bytes as a server's whole answer to a request: the exchange ends as the reader
// fed them whole did.
void exchange(std::string_view bytes, const Outcome& whole) {
  const std::size_t before = open_descriptors();
  {
    int fds[2];
    FUZZ_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } ours{fds[0]}, server{fds[1]};
    int room = 1 << 20;
    ::setsockopt(server.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    FUZZ_REQUIRE(::send(server.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(bytes.size()));
    ::shutdown(server.fd, SHUT_WR);

    SocketWire wire(ours.fd);
    const auto now = quorvel::Wire::Clock::now();
    const quorvel::ExchangeLimits limits{std::chrono::seconds(1), now + std::chrono::seconds(1),
                                         now};
    quorvel::ExchangeResult result;
    FUZZ_REQUIRE(quorvel::send_request(wire, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", limits, result));
    ResponseReader reader(kLimit);
    quorvel::read_answer(wire, reader, limits, nullptr, result);
    FUZZ_REQUIRE(!result.timed_out);
    if (whole.progress == ResponseReader::Progress::done) {
      FUZZ_REQUIRE(result.error.empty());
      FUZZ_REQUIRE(reader.take_body() == whole.text);
    } else {
      FUZZ_REQUIRE(result.error == whole.text);
    }
  }
  FUZZ_REQUIRE(open_descriptors() == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = quorvel::fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const auto flags = static_cast<unsigned char>(input[0]);
  const std::size_t lengths = std::min<std::size_t>(flags & 0x0F, input.size() - 1);
  const std::string_view slice_lengths = input.substr(1, lengths);
  const std::string_view bytes = input.substr(1 + lengths);

  std::vector<std::string_view> slices;
  std::string_view rest = bytes;
  for (const char length : slice_lengths) {
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(length), rest.size());
    slices.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (flags & 0x10) {
    for (std::size_t i = 0; i < rest.size(); ++i) slices.push_back(rest.substr(i, 1));
  } else {
    slices.push_back(rest);
  }

  const Outcome whole = read({bytes});
  FUZZ_REQUIRE(whole.answered == !bytes.empty());
  FUZZ_REQUIRE(read(slices) == whole);
  if (const std::optional<BeastAnswer> beast = beast_reading(bytes)) {
    FUZZ_REQUIRE(whole.progress == ResponseReader::Progress::done);
    const ResponseHead& ours = *whole.head;
    FUZZ_REQUIRE(ours.status == beast->head.status && ours.reason == beast->head.reason);
    FUZZ_REQUIRE(ours.content_type == beast->head.content_type);
    FUZZ_REQUIRE(ours.location == beast->head.location);
    FUZZ_REQUIRE(ours.set_cookies == beast->head.set_cookies);
    FUZZ_REQUIRE(whole.text == beast->body);
  }
  exchange(bytes, whole);
  return 0;
}

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// What the crawl keeps of the head of the final answer to a GET.
struct ResponseHead {
  int status = 0;
  int version = 11;                      // 10 or 11
  std::string reason;                    // the reason phrase, blanks at its ends removed
  std::string content_type;              // the Content-Type value; "" when absent
  std::string last_modified;             // the Last-Modified value; "" when absent
  std::optional<std::string> location;   // the Location value, when there is one
  std::vector<std::string> set_cookies;  // every Set-Cookie value, in order
};

// Reads the answer to one GET from the bytes its server sends, in whatever slices they
// arrive: interim 1xx answers passed over, then the final answer's head, then its body
// (by Content-Length, chunked, or up to the end of the connection; none for 204 and
// 304), its codings undone as it comes. What curl and Chromium both read is read;
// what both refuse is refused. Bytes after the answer's end are never read.
class ResponseReader {
 public:
  enum class Progress { more, done, failed };

  // Fails an answer whose decoded body grows beyond `max_body_bytes`.
  explicit ResponseReader(std::size_t max_body_bytes);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Takes the next bytes from the server. `more` wants further bytes, or finish().
  // Once `done` or `failed`, further calls change nothing and return the same.
  Progress feed(std::string_view bytes);
  // The server has closed its side: `done` for an answer that ends there, else `failed`.
  Progress finish();

  // Whether the final answer's head is complete; head() is valid from then on. The
  // caller may stop reading there (a redirect, an error status).
  bool head_done() const;
  const ResponseHead& head() const;
  // The decoded body, once `done`.
  std::string take_body();
  // Why it failed: one line of readable English.
  const std::string& error() const;
  // Whether any byte has arrived at all.
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel

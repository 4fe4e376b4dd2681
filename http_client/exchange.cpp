/*
 * Moves one request and its answer over a Wire. send_request pushes the bytes out, and read_answer
 * hands what arrives to a ResponseReader until the reader is done or the caller has enough. Both
 * try the transfer first and wait only when the wire says `again`. How it ended goes into the
 * ExchangeResult, whose `error` is left untouched on success.
 */
#include "http_client/exchange.h"

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

using Clock = Wire::Clock;

std::string timeout_description(const ExchangeLimits& limits, std::size_t bytes) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - limits.started);
  return "Operation timed out after " + std::to_string(elapsed.count()) + " milliseconds with " +
         std::to_string(bytes) + " bytes received";
}

// Waits as the limits allow: for the next data, or until the request's end.
bool wait_within(Wire& wire, bool writable, const ExchangeLimits& limits) {
  // Each wait gets a fresh idle allowance, cut off at the deadline: with 30 s of idle time and 10
  // s left, it lasts 10 s at most.
  return wire.wait(writable, std::min(Clock::now() + limits.idle_timeout, limits.deadline));
}

}  // namespace

bool send_request(Wire& wire, std::string_view request, const ExchangeLimits& limits,
                  ExchangeResult& result) {
  while (!request.empty()) {
    std::size_t sent = 0;
    switch (wire.send(request, sent)) {
      case Wire::Io::ok:
        request.remove_prefix(sent);
        break;
      case Wire::Io::again:
        if (!wait_within(wire, true, limits)) {
          result.error = timeout_description(limits, 0);
          result.timed_out = true;
          return false;
        }
        break;
      case Wire::Io::closed:
      case Wire::Io::failed:
        result.error = wire.error();
        return false;
    }
  }
  // Reached only once the wire has taken the last byte; a request that broke off halfway leaves
  // `sent` as it was.
  result.sent = true;
  return true;
}

void read_answer(Wire& wire, ResponseReader& reader, const ExchangeLimits& limits,
                 bool (*head_is_enough)(const ResponseHead&), ExchangeResult& result) {
  std::array<char, 64 * 1024> buffer;
  std::size_t total = 0;
  for (;;) {
    std::size_t received = 0;
    ResponseReader::Progress progress = ResponseReader::Progress::more;
    switch (wire.receive(buffer.data(), buffer.size(), received)) {
      case Wire::Io::ok:
        total += received;
        progress = reader.feed(std::string_view(buffer.data(), received));
        break;
      case Wire::Io::again:
        if (!wait_within(wire, false, limits)) {
          result.error = timeout_description(limits, total);
          result.timed_out = true;
          return;
        }
        continue;
      case Wire::Io::closed:
        // Whether a close completes the answer or cuts it short is for the reader to decide.
        progress = reader.finish();
        break;
      case Wire::Io::failed:
        result.error = wire.error();
        return;
    }
    if (progress == ResponseReader::Progress::failed) {
      result.error = reader.error();
      return;
    }
    if (progress == ResponseReader::Progress::done) return;
    // Asked after each slice is fed, so body bytes that came along with the head are already in
    // the reader. A null `head_is_enough` means the whole answer is wanted.
    if (reader.head_done() && head_is_enough && head_is_enough(reader.head())) return;
  }
}

}  // namespace quorvel

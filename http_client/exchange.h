#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http_client/response_reader.h"

namespace quorvel {

// What an exchange talks through: a connection set up whole, and a way to wait on it.
class Wire {
 public:
  enum class Io { ok, again, closed, failed };
  using Clock = std::chrono::steady_clock;

  virtual ~Wire() = default;
  // Sends from `bytes`; `sent` says how many went.
  virtual Io send(std::string_view bytes, std::size_t& sent) = 0;
  // Receives into `buffer`. `again` only once nothing is buffered anywhere.
  virtual Io receive(char* buffer, std::size_t size, std::size_t& received) = 0;
  // Waits until readable (or writable); false when `until` came first.
  virtual bool wait(bool writable, Clock::time_point until) = 0;
  // What the last `failed` was.
  virtual std::string error() const = 0;
};

// The limits of one exchange: the longest wait for the server, and when the whole request
// (its redirects included) must be over. `started` is when this hop began, for the
// description of a time-out.
struct ExchangeLimits {
  Wire::Clock::duration idle_timeout;
  Wire::Clock::time_point deadline;
  Wire::Clock::time_point started;
};

// How an exchange ended: "" in `error` when the answer came (whole, or its head alone
// where the caller wanted no more); else why not.
struct ExchangeResult {
  std::string error;
  bool sent = false;       // the whole request went out
  bool timed_out = false;  // the server stayed silent, or the request's time ran out
};

// Sends `request` whole. False, with `result.error` set, when it cannot.
bool send_request(Wire& wire, std::string_view request, const ExchangeLimits& limits,
                  ExchangeResult& result);

// Reads the answer into `reader` until it is done, or until its head is in when
// `head_is_enough` says that the rest is not needed.
void read_answer(Wire& wire, ResponseReader& reader, const ExchangeLimits& limits,
                 bool (*head_is_enough)(const ResponseHead&), ExchangeResult& result);

}  // namespace quorvel

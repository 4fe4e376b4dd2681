#pragma once

#include <netdb.h>

#include <memory>
#include <string>

namespace quorvel {

class StopRequest;

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The TCP addresses of `name` on `port`, looked up within `timeout_ms`. The lookup runs
// on a thread of its own, which is left to end by itself when the time runs out or
// `stop` (which may be null) is requested: a lookup cannot be cancelled, and a name
// server that never answers would otherwise hold the scan for as long as the system
// resolver keeps trying (10 s and more). Throws FtpError with the resolver's own words,
// or with words of ours for the time-out; Interrupted at a stop.
AddressList resolve_within(const std::string& name, int port, int timeout_ms,
                           const StopRequest* stop = nullptr);

}  // namespace quorvel

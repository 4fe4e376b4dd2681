#include "ftp_scan/resolve.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/socket.h"
#include "common/stop_request.h"
#include "ftp_scan/socket_io.h"

namespace quorvel {

namespace {

constexpr const char* kResolveTimeout = "解析超时";

// What the lookup's thread found.
struct Outcome {
  bool done = false;
  int rc = 0;
  int error = 0;
  addrinfo* result = nullptr;
};

// What the waiting scan and the lookup's thread share. Whoever finishes last frees it
// (a shared_ptr); the result is freed by the thread when nobody waits for it any more.
// The thread signals the end on a descriptor, so that the wait can watch a stop too.
struct Lookup {
  std::string name;
  std::string port;
  Socket finished{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex;
  bool abandoned = false;
  Outcome outcome;
};

void look_up(const std::shared_ptr<Lookup>& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(lookup->name.c_str(), lookup->port.c_str(), &hints, &result);
  const int error = errno;
  std::lock_guard lock(lookup->mutex);
  if (lookup->abandoned) {
    if (rc == 0) freeaddrinfo(result);
    return;
  }
  lookup->outcome = {true, rc, error, result};
  const std::uint64_t one = 1;
  (void)!::write(lookup->finished.fd(), &one, sizeof one);
}

// Ends the scan's part in the lookup and returns what the thread found so far. From
// here on the thread signals nothing and frees what it finds itself. The descriptor is
// closed here, not by whoever lets go of the lookup last: the thread may outlive the
// scan (getaddrinfo cannot be cancelled), the scan's descriptors must not.
Outcome leave(Lookup& lookup) {
  std::lock_guard lock(lookup.mutex);
  lookup.abandoned = true;
  lookup.finished.reset();
  return lookup.outcome;
}

}  // namespace

AddressList resolve_within(const std::string& name, int port, int timeout_ms,
                           const StopRequest* stop) {
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->finished) throw FtpError(error_text(errno));
  lookup->name = name;
  lookup->port = std::to_string(port);
  std::thread([lookup] { look_up(lookup); }).detach();

  try {
    wait_for(lookup->finished.fd(), POLLIN, timeout_ms, stop);
  } catch (...) {
    const Outcome outcome = leave(*lookup);
    if (outcome.done && outcome.rc == 0) freeaddrinfo(outcome.result);
    throw;
  }
  // Done now, even if just after the time ran out, or left to the thread.
  const Outcome outcome = leave(*lookup);
  if (!outcome.done) throw FtpError(kResolveTimeout);
  if (outcome.rc != 0) {
    throw FtpError(outcome.rc == EAI_SYSTEM ? error_text(outcome.error) : gai_strerror(outcome.rc));
  }
  return AddressList(outcome.result, &freeaddrinfo);
}

}  // namespace quorvel

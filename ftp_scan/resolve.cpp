#include "ftp_scan/resolve.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ftp_scan/socket_io.h"

namespace quorvel {

namespace {

constexpr const char* kResolveTimeout = "解析超时";

// What the waiting scan and the lookup's thread share. Whoever finishes last frees it
// (a shared_ptr); the result is freed by the thread when nobody waits for it any more.
struct Lookup {
  std::string name;
  std::string port;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int error = 0;
  addrinfo* result = nullptr;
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
  lookup->rc = rc;
  lookup->error = error;
  lookup->result = result;
  lookup->done = true;
  lookup->finished.notify_one();
}

}  // namespace

AddressList resolve_within(const std::string& name, int port, int timeout_ms) {
  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  lookup->port = std::to_string(port);
  std::thread([lookup] { look_up(lookup); }).detach();

  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return lookup->done; })) {
    lookup->abandoned = true;
    throw FtpError(kResolveTimeout);
  }
  if (lookup->rc != 0) {
    throw FtpError(lookup->rc == EAI_SYSTEM ? error_text(lookup->error) : gai_strerror(lookup->rc));
  }
  return AddressList(lookup->result, &freeaddrinfo);
}

}  // namespace quorvel

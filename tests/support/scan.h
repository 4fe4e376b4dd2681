#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/scan_state.h"
#include "http_client/request.h"

namespace quorvel::test {

class ScriptedFtpServer;

// What one scan wrote: the whole text, and each append and scroll in order (see
// StringLog). The scan state (visited, collected, ftp_files) stays as the scan left it.
struct ScanLog {
  std::string text;
  std::vector<std::string> events;
};

// Each runs one stage in process from an empty scan state, as the program does.

// The FTP walk of `address`, connecting to `server`'s port whatever port the address
// names; `pipeline` off: one command at a time.
ScanLog scan(const ScriptedFtpServer& server, const std::string& address,
             double timeout_seconds = 2, std::size_t max_state_bytes = kDefaultMaxStateBytes,
             bool pipeline = true);
// The site crawl of `address` over the network.
ScanLog scan(const std::string& address, const HttpOptions& options = {});
// The site crawl of `address` with pages from `source`.
ScanLog scan(const std::string& address, PageSource& source);

}  // namespace quorvel::test

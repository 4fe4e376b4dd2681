#include "scan/dispatch.h"

#include <string>

#include "common/text.h"
#include "ftp_scan/walk.h"
#include "http_scan/crawl.h"

namespace quorvel {

Dispatch dispatch_scan(std::string_view entry_text, OutputLog& log, const ScanOptions& options) {
  const std::string_view address = trim(entry_text);
  if (address.empty()) return Dispatch::no_address;
  if (address.starts_with("ftp://")) {
    run_ftp_scan(std::string(address), log, options.ftp, options.max_state_bytes);
  } else if (address.starts_with("http")) {
    run_http_scan(std::string(address), log, options.http, options.max_state_bytes);
  } else {
    run_http_scan("https://" + std::string(address), log, options.http, options.max_state_bytes);
  }
  return Dispatch::scanned;
}

}  // namespace quorvel

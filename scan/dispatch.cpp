/*
 * Turns the typed text into one FTP or HTTP scan: the prefix of the trimmed text picks the branch,
 * and both branches share the same limit on state size.
 */
#include "scan/dispatch.h"

#include <string>

#include "common/address.h"
#include "common/text.h"
#include "ftp_scan/walk.h"
#include "http_scan/crawl.h"

namespace quorvel {

bool is_ftp_entry(std::string_view entry_text) {
  return trim(entry_text).starts_with("ftp://");
}

Dispatch dispatch_scan(std::string_view entry_text, OutputLog& log, const ScanOptions& options) {
  const std::string_view trimmed = trim(entry_text);
  if (trimmed.empty()) return Dispatch::no_address;
  const bool ftp = is_ftp_entry(trimmed);
  std::string address =
      ftp || trimmed.starts_with("http") ? std::string(trimmed) : "https://" + std::string(trimmed);
  // The typed address is shown and requested as any found on a page would be.
  encode_controls(address);
  if (ftp) {
    run_ftp_scan(address, log, options.ftp, options.max_state_bytes);
  } else {
    run_http_scan(address, log, options.http, options.max_state_bytes);
  }
  return Dispatch::scanned;
}

}  // namespace quorvel

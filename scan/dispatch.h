#pragma once

#include <string_view>

#include "common/output_log.h"
#include "ftp_scan/walk.h"
#include "http_client/request.h"

namespace quorvel {

struct ScanOptions {
  HttpOptions http;
  FtpOptions ftp;
  std::size_t max_state_bytes = kDefaultMaxStateBytes;
};

enum class Dispatch { no_address, scanned };

// Runs the scan that the text of the address entry asks for: trims it, refuses an
// empty one (returns no_address, writes nothing), sends "ftp://" addresses to the FTP
// walk and everything else to the site crawl ("https://" put in front unless the text
// begins with "http"). A failure that escapes a stage propagates to the caller.
// Whether the text of the address entry asks for the FTP walk.
bool is_ftp_entry(std::string_view entry_text);

Dispatch dispatch_scan(std::string_view entry_text, OutputLog& log, const ScanOptions& options);

}  // namespace quorvel

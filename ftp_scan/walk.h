#pragma once

#include <string>

#include "common/output_log.h"

namespace quorvel {

struct FtpOptions {
  double timeout_seconds = 10;  // every single wait on either connection
  int port = 21;
};

// The FTP walk: the header line, the walk of `url`, then the result section.
void run_ftp_scan(const std::string& url, OutputLog& box, const FtpOptions& options);

}  // namespace quorvel

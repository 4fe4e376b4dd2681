#include "ftp_scan/walk.h"

#include <stdexcept>

namespace quorvel {

// Placeholder until the FTP client lands.
void run_ftp_scan(const std::string&, OutputLog&, const FtpOptions&) {
  throw std::runtime_error("FTP is not available yet");
}

}  // namespace quorvel

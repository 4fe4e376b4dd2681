#pragma once

#include <string>
#include <vector>

#include "common/output_log.h"
#include "common/scan_state.h"

namespace quorvel {

class FtpClient;
class StopRequest;

struct FtpOptions {
  double timeout_seconds = 10;  // every single wait on either connection
  int port = 21;
  double pause_seconds = 0;  // from the end of one listing to the start of the next
  // Commands sent before the replies they follow, where nothing needs those replies
  // (FtpClient); off, each waits for the reply to the one before.
  bool pipeline = true;
  // Once requested, the walk is abandoned wherever it waits. None for the window, whose
  // scans run to their end.
  const StopRequest* stop = nullptr;
};

// How many levels below the start directory the walk descends at most. Deep enough for
// any real tree; it stops a server whose tree leads back into itself under new names.
inline constexpr int kMaxFtpDepth = 256;

// The FTP walk: the header line, the walk of `url` into the scan state's `ftp_files`,
// then the result section from it.
void run_ftp_scan(const std::string& url, OutputLog& log, const FtpOptions& options,
                  std::size_t max_state_bytes = kDefaultMaxStateBytes);

// Splits the address, writes the connect line, logs in anonymously, walks the start
// path into `ftp_files` and ends with QUIT. A failure to connect or log in, and a failed
// QUIT, become the failure line; the walk's entries are kept either way. A stop request
// ends it at once with the line saying so, then a QUIT that gets a short while at most.
void scan_ftp(const std::string& url, OutputLog& log, const FtpOptions& options,
              StateBudget& budget);

// Lists `dir_path` and, depth first, every directory below it, appending the path of
// every other entry to `files`. A listing that fails contributes nothing; each one's
// outcome is noted in `log`, which otherwise gets no text. Ends early once `budget` is
// spent. Each listing after the first starts `pause_seconds` after the one before ended;
// a request of `stop` ends the pause (Interrupted), as the client ends its waits.
// Without a pause, the client learns from each listing whether another follows, so that
// it can send that one's first commands ahead.
void walk(FtpClient& client, const std::string& dir_path, std::vector<std::string>& files,
          StateBudget& budget, OutputLog& log, double pause_seconds = 0,
          const StopRequest* stop = nullptr);

}  // namespace quorvel

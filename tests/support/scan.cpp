/*
 * Runs an FTP or HTTP scan inside the test process and returns what it logged. Each scan()
 * overload wraps its call in a lambda for logged(), which supplies the log and hands back its text
 * and events.
 */
#include "support/scan.h"

#include "common/scan_state.h"
#include "ftp_scan/walk.h"
#include "http_scan/crawl.h"
#include "support/ftp_server.h"
#include "support/string_log.h"

namespace quorvel::test {

namespace {

template <typename Run>
ScanLog logged(Run run) {
  // Comes before the run, since scans in one process would otherwise share this state.
  clear_scan_state();
  StringLog log;
  run(log);
  return {std::move(log.text), std::move(log.events)};
}

}  // namespace

ScanLog scan(const ScriptedFtpServer& server, const std::string& address, double timeout_seconds,
             std::size_t max_state_bytes, bool pipeline) {
  FtpOptions options{timeout_seconds, server.port()};
  options.pipeline = pipeline;
  return logged([&](StringLog& log) { run_ftp_scan(address, log, options, max_state_bytes); });
}

ScanLog scan(const std::string& address, const HttpOptions& options) {
  return logged([&](StringLog& log) { run_http_scan(address, log, options); });
}

ScanLog scan(const std::string& address, PageSource& source) {
  return logged([&](StringLog& log) { run_http_scan(address, log, source); });
}

}  // namespace quorvel::test

#pragma once

#include <string>
#include <string_view>

#include "common/output_log.h"
#include "common/scan_state.h"
#include "http_client/request.h"

namespace quorvel {

// Links longer than this, as written or once resolved, are passed over: no server takes
// such addresses, and a hostile page could otherwise grow them without end.
inline constexpr std::size_t kMaxAddressBytes = 8 * 1024;

// The site crawl: the header line, the crawl from `url` over the scan state's `visited`
// and `collected`, then the result section from `collected`. A crawl that `source`
// abandons by throwing Interrupted gets the line saying so before its result section.
void run_http_scan(const std::string& url, OutputLog& log, PageSource& source,
                   std::size_t max_state_bytes = kDefaultMaxStateBytes);
void run_http_scan(const std::string& url, OutputLog& log, const HttpOptions& options,
                   std::size_t max_state_bytes = kDefaultMaxStateBytes);

// One crawl step for `url` and, depth first, every step begun inside it. `site` is the
// start address's network location, and `url` lies on it. Every address whose step
// begins goes into `visited`; every address met on a parsed page whose network location
// is `site` goes into `collected`. Stops, with a line saying so, once `budget` is spent.
// Lets Interrupted through, with the links of every page fetched so far collected.
void scan_http(const std::string& url, std::string_view site, OutputLog& log, PageSource& source,
               StringSet& visited, StringSet& collected, StateBudget& budget);

}  // namespace quorvel

#pragma once

#include <string>
#include <string_view>

#include "common/output_log.h"
#include "http_scan/request.h"

namespace quorvel {

// The site crawl: the header line, the crawl from `url`, then the result section.
void run_http_scan(const std::string& url, OutputLog& box, PageSource& source);
void run_http_scan(const std::string& url, OutputLog& box, const HttpOptions& options);

// One crawl step for `url` and, depth first, every step begun inside it.
void scan_http(const std::string& url, std::string_view domain, OutputLog& box, PageSource& source);

}  // namespace quorvel

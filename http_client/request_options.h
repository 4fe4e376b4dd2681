#pragma once

#include <curl/curl.h>

#include "http_client/request.h"

namespace quorvel {

// The libcurl options that make a request what the crawl sends and checks: HTTP/1.1,
// the User-Agent, gzip and deflate offered, a connection of its own closed after it,
// the target sent as resolved, certificates and host names verified with trust from one
// bundle file, and the connect time-out. The benchmark's floor client sets them too, so
// that the floor cannot drift from what the crawl does.
void set_request_options(CURL* easy, const HttpOptions& options);

}  // namespace quorvel

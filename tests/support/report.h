#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

enum class Stage { http, ftp };

// The whole log of one scan as the user sees it: the header naming `address` (as shown,
// password masked), `lines` one after another, then the result section with `results`
// in the order given and their count. Lines carry no line end; a line may hold several
// when one entry of the log spans them (a multi-line FTP reply).
std::string report(Stage stage, std::string_view address, const std::vector<std::string>& lines,
                   const std::vector<std::string>& results);

// The lines between header and result section.
std::string http_scanning(std::string_view address);  // a crawl step begins
std::string http_error(std::string_view text);        // the step's page failed
std::string ftp_connecting(std::string_view host);    // the walk connects
std::string ftp_failure(std::string_view text);       // connecting, login or QUIT failed
// Either stage's budget for its scan state is spent; `limit` as the line gives it
// ("4 MiB", "65536 字节"). The stage follows nothing new after it.
std::string state_limit(std::string_view limit);
// Either stage was abandoned at `signal` ("SIGINT"); its result section follows.
std::string interrupted(std::string_view signal);

}  // namespace quorvel::test

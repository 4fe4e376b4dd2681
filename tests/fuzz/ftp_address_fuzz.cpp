// The FTP address splitter on any bytes. The host must be fit to connect to: no user
// information, path, brackets or line breaks in it, lower case, and the same when the
// address is written again from it; the start path must be an absolute path without
// query, fragment or line breaks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "ftp_scan/address.h"
#include "tests/fuzz/check.h"

namespace {

// The network location as the splitter should see it: tabs and line breaks removed,
// the scheme dropped.
std::string netloc_of(std::string_view url) {
  std::string cleaned;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view rest = cleaned;
  if (rest.starts_with("ftp://")) rest.remove_prefix(6);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// Its host part, after the last "@".
std::string_view host_part_of(std::string_view netloc) {
  const std::size_t at = netloc.rfind('@');
  return at == netloc.npos ? netloc : netloc.substr(at + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(quorvel::fuzz::as_text(data, size));
  const quorvel::FtpTarget target = quorvel::split_ftp_address(url);
  const std::string& host = target.host;
  const std::string& path = target.start_path;

  const std::string netloc = netloc_of(url);
  const std::string_view host_part = host_part_of(netloc);

  FUZZ_REQUIRE(host.find_first_of("\t\r\n/?#@") == host.npos);
  // A lone bracket anywhere in the network location leaves no host.
  if ((netloc.find('[') == netloc.npos) != (netloc.find(']') == netloc.npos)) {
    FUZZ_REQUIRE(host.empty());
  }
  // Brackets belong around an IP literal only, and never reach the host.
  FUZZ_REQUIRE(host.find_first_of("[]") == host.npos);
  // A port never stays with the host; a ":" is left only inside an IP literal.
  if (!host_part.starts_with('[')) FUZZ_REQUIRE(host.find(':') == host.npos);
  // Lower case up to a zone identifier, which names an interface as written. (A name
  // that is not UTF-8 stays as it is; name resolution refuses it.)
  const std::string_view before_zone = std::string_view(host).substr(0, host.find('%'));
  if (quorvel::utf8::is_valid(before_zone)) {
    FUZZ_REQUIRE(std::none_of(before_zone.begin(), before_zone.end(),
                              [](char c) { return c >= 'A' && c <= 'Z'; }));
  }

  FUZZ_REQUIRE(path.starts_with('/'));
  FUZZ_REQUIRE(path.find_first_of("\t\r\n?#") == path.npos);

  // Written out again, the address names the same host and start path. (An ASCII host:
  // lower-casing other scripts twice is ICU's business.)
  if (!host.empty() && quorvel::utf8::is_ascii(host)) {
    const bool literal = host.find(':') != host.npos;
    std::string again = "ftp://";
    again += literal ? "[" + host + "]" : host;
    // The path again without a last-segment parameter, which would be dropped anew.
    const std::string_view last_segment = std::string_view(path).substr(path.rfind('/'));
    if (last_segment.find(';') == last_segment.npos) {
      again += path;
      const quorvel::FtpTarget reparsed = quorvel::split_ftp_address(again);
      FUZZ_REQUIRE(reparsed.host == host);
      FUZZ_REQUIRE(reparsed.start_path == path);
    }
  }
  return 0;
}

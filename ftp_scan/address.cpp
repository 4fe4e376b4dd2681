#include "ftp_scan/address.h"

#include "common/address.h"
#include "common/text.h"

namespace quorvel {

namespace {

constexpr std::string_view kScheme = "ftp://";

// The host to connect to: without user information, port or brackets, lower-cased by
// the full Unicode mapping (invalid UTF-8 stays as it is; name resolution refuses it).
std::string host_of(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return {};  // a lone bracket leaves no usable host name

  const std::string_view host = without_brackets(split_authority(netloc).host);
  // Brackets belong around an IP literal only; any other use leaves no usable host.
  if (host.find_first_of("[]") != std::string_view::npos) return {};
  // A zone identifier names a local interface, whose name is case-sensitive.
  const size_t zone = host.find('%');
  if (zone == std::string_view::npos) return unicode_lower(host);
  return unicode_lower(host.substr(0, zone)) + std::string(host.substr(zone));
}

}  // namespace

FtpTarget split_ftp_address(std::string_view url) {
  std::string cleaned;
  cleaned.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view rest = cleaned;
  if (rest.starts_with(kScheme)) rest.remove_prefix(kScheme.size());

  const size_t netloc_end = rest.find_first_of("/?#");
  const std::string_view netloc = rest.substr(0, netloc_end);
  std::string_view path =
      netloc_end == std::string_view::npos ? std::string_view() : rest.substr(netloc_end);
  path = path.substr(0, path.find_first_of("?#"));
  // Parameters of the last segment (";type=d") are dropped; earlier ones stay.
  const size_t semicolon = path.rfind(';');
  if (semicolon != std::string_view::npos && semicolon > path.rfind('/')) {
    path = path.substr(0, semicolon);
  }

  FtpTarget target;
  target.host = host_of(netloc);
  target.start_path = path.empty() ? "/" : std::string(path);
  return target;
}

}  // namespace quorvel

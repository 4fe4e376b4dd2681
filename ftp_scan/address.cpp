#include "ftp_scan/address.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kScheme = "ftp://";

// The full Unicode lower-case mapping of the root locale. Text that ICU cannot take
// (invalid UTF-8) comes back unchanged; name resolution then refuses it.
std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::vector<UChar> wide(static_cast<size_t>(length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen the text (U+0130 becomes two code units).
  std::vector<UChar> lower(wide.size() * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                            wide.data(), length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

std::string host_of(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return {};  // a lone bracket leaves no usable host name

  const size_t at = netloc.rfind('@');
  std::string_view rest = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  if (const size_t bracket = rest.find('['); bracket != std::string_view::npos) {
    host = rest.substr(bracket + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  // A zone identifier names a local interface, whose name is case-sensitive.
  const size_t zone = host.find('%');
  if (zone == std::string_view::npos) return lower_case(host);
  return lower_case(host.substr(0, zone)) + std::string(host.substr(zone));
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

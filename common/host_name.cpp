/*
 * Converts a host name through ICU's IDNA functions, with ASCII input returned before ICU is
 * called.
 */
#include "common/host_name.h"

#include <unicode/uidna.h>

#include <memory>

#include "common/utf8.h"

namespace quorvel {

std::optional<std::string> ascii_host_name(std::string_view host) {
  if (utf8::is_ascii(host)) return std::string(host);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status), &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string ascii(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                             ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
  // ICU reports an invalid name in info.errors while status stays a success, so both are tested; a
  // result too long for the buffer sets a failure status.
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  ascii.resize(static_cast<std::size_t>(length));
  return ascii;
}

}  // namespace quorvel

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The form of a host name that name resolution and the wire take: ASCII names as they
// are, international ones by UTS #46 (Punycode labels). Nothing when the name is not a
// valid international domain name.
std::optional<std::string> ascii_host_name(std::string_view host);

}  // namespace quorvel

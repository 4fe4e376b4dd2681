#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// What the FTP walk takes from its address: the host to connect to and the directory
// to start in. Percent-escapes are never decoded.
struct FtpTarget {
  std::string host;        // lower-cased, without user information, port or brackets;
                           // empty when the address names no usable host
  std::string start_path;  // never empty, always begins with "/"
};

// Splits an "ftp://" address. Tabs and line breaks are removed first, since a pasted
// line break would otherwise end up inside an FTP command. A network location with a
// lone "[" or "]" yields no host, the same as one without a host name. Never fails.
FtpTarget split_ftp_address(std::string_view url);

}  // namespace quorvel

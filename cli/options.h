#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "scan/dispatch.h"

namespace quorvel::cli {

// What the command line asks for. Parsing checks everything that can be checked before
// any traffic: numbers, their ranges, the CA file, the --resolve entries.
struct Arguments {
  ScanOptions options;
  std::string address;
  bool json = false;
  bool help = false;
  bool version = false;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws UsageError.
Arguments parse_arguments(int argc, const char* const* argv);

extern const std::string_view kUsage;

}  // namespace quorvel::cli

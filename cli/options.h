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
  // What standard output carries: the log text, JSON Lines, CSV of the result section,
  // or one HTML page of it all.
  enum class Format { text, json, csv, html } format = Format::text;
  // Where a sitemap of the pages answered with success goes; "" for none (web only).
  std::string sitemap;
  // The live status line: shown when standard error is a terminal and standard output
  // is not, unless asked for (--progress) or against (--no-progress).
  enum class Status { if_redirected, on, off } status = Status::if_redirected;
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

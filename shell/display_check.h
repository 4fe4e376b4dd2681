#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>

namespace quorvel {

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Whether Qt has somewhere to open the window: an X11 or Wayland display, or a platform
// named in QT_QPA_PLATFORM or with -platform on the command line. Empty values count as
// unset. Without any, Qt would abort with a message about reinstalling the program.
bool display_available(std::span<char* const> args, const EnvLookup& env = std::getenv);

// The one line that says there is no display and how to scan without one.
void report_no_display(std::FILE* out);

}  // namespace quorvel

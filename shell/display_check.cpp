/*
 * Checks the environment, then the command line, for a platform Qt could use, and words the
 * message for when neither names one.
 */
#include "shell/display_check.h"

#include <string_view>

namespace quorvel {

bool display_available(std::span<char* const> args, const EnvLookup& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return true;
  }
  // Qt takes "-platform NAME", and "--platform NAME" alike.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string_view arg = args[i] != nullptr ? args[i] : "";
    // The loop stops one short, so args[i + 1] exists and a trailing "-platform" without a name
    // counts for nothing.
    if ((arg == "-platform" || arg == "--platform") && args[i + 1] != nullptr &&
        *args[i + 1] != '\0') {
      return true;
    }
  }
  return false;
}

void report_no_display(std::FILE* out) {
  std::fputs(
      "quorvel：没有可用的图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置），无法打开窗口；"
      "不用窗口扫描请运行 quorvel-scan 网址\n",
      out);
}

}  // namespace quorvel

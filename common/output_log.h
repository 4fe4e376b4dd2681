#pragma once

#include <string_view>

namespace quorvel {

// Where a scan writes its report. The window, the headless front end and the tests
// each supply one. `append` adds the text unchanged at the very end; `scroll_to_end`
// brings the end into view. Either may throw; a scan lets that escape.
class OutputLog {
 public:
  virtual ~OutputLog() = default;
  virtual void append(std::string_view text) = 0;
  virtual void scroll_to_end() = 0;
};

}  // namespace quorvel

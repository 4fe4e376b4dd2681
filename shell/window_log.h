#pragma once

#include <string_view>

#include "common/output_log.h"

namespace quorvel {

// The output log as a scan on a worker thread writes to it. Neither operation waits for
// the UI thread: the text is queued and reaches the log in batches, before the window
// is next drawn. A scroll to the end shows the end of the text as it was when asked
// for; lines appended later do not move the view.
class WindowLog : public OutputLog {
 public:
  void scroll_to_end() override;

 protected:
  void write_text(std::string_view text) override;
};

}  // namespace quorvel

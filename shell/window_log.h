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
  void address_found(std::string_view address, std::string_view page) override;
  void file_found(std::string_view path) override;
  std::size_t held_bytes() const override { return held_; }

 protected:
  void write_text(std::string_view text) override;

 private:
  // The text written, and the result lines still to come, at what the log's document
  // takes for them. Worker thread only, as are the calls above.
  std::size_t held_ = 0;
};

}  // namespace quorvel

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/output_log.h"

namespace quorvel::test {

// Collects what a scan writes. `events` records each append and scroll in order, so
// tests can check where the view was asked to follow.
class StringLog : public OutputLog {
 public:
  void scroll_to_end() override { events.emplace_back(kScroll); }

  static constexpr std::string_view kScroll = "<scroll>";
  std::string text;
  std::vector<std::string> events;

 protected:
  void write_text(std::string_view t) override {
    text.append(t);
    events.emplace_back(t);
  }
};

}  // namespace quorvel::test

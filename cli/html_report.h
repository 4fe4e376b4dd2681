#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/html_tree.h"
#include "cli/reports.h"

namespace quorvel::cli {

// The report as one HTML page that needs nothing outside itself: the scan's figures, the
// inventory as a tree of folders, the failed requests grouped by the page that links
// them, and a search over the addresses. The page's own style and script are built into
// the program (cli/html_page/); the scan's data goes in as JSON, every text from outside
// shown by the script as text, never read as markup. The tree is written while the result
// section goes by; the rest, at the end, also after an interruption or the memory limit.
class HtmlReport : public Report {
 public:
  void scan_started(std::string_view protocol, std::string_view address) override;
  void address_found(std::string_view address, std::string_view page) override;
  void request_done(std::string_view address, Error error) override;
  void listing_done(std::string_view path, std::size_t lines, Error error) override;
  void failure(std::string_view line) override;
  void result(std::string_view entry) override;
  void interrupted(std::string_view signal) override;
  void finish() override;
  // The first page of every address, the outcome of every request, the error texts.
  std::size_t held_bytes() const override {
    return Report::held_bytes() + first_pages_.held_bytes() + held_;
  }

 protected:
  void write_text(std::string_view) override {}

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  // The index of `text` (as shown) in the table of error texts, added when new.
  std::uint32_t error_index(std::string_view text);
  // An entry of the result section as the page shows it.
  std::string shown_entry(std::string_view entry) const;
  // The page up to the tree, once.
  void begin_page();
  void append_meta();
  void append_broken();
  void write_pending();

  bool web_ = false;
  std::string start_;
  bool masked_ = false;   // the start address had a password, shown as "***"
  std::string ftp_root_;  // "ftp://host" as shown, before each path of a walk
  std::chrono::system_clock::time_point started_at_;
  std::chrono::steady_clock::time_point started_;
  FirstPages first_pages_;
  // Each web request's outcome: 0 for success, else 1 + the index of its error text.
  TextMap<std::uint32_t> outcomes_;
  TextMap<std::uint32_t> error_indexes_;
  std::vector<const std::string*> errors_;  // the keys of error_indexes_, by index
  struct FailedListing {
    std::string path;
    std::uint32_t error;
  };
  std::vector<FailedListing> failed_listings_;
  std::vector<std::string> failure_lines_;
  std::string interrupted_by_;
  bool budget_spent_ = false;
  std::size_t held_ = 0;
  std::string pending_;  // page text not written out yet
  std::optional<TreeWriter> tree_;
};

}  // namespace quorvel::cli

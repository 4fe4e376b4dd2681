#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/html_tree.h"
#include "cli/reports.h"
#include "common/string_set.h"

namespace quorvel::cli {

// The report as one HTML page that needs nothing outside itself: the scan's figures, the
// inventory as a tree of folders, the failed requests grouped by the page that links
// them, and a search over the addresses. The page's own style and script are built into
// the program (cli/html_page/); the scan's data goes in as JSON, every text from outside
// shown by the script as text, never read as markup. The tree is written while the result
// section goes by; the rest, at the end, also after an interruption or the memory limit.
class HtmlReport : public Report {
 public:
  // `collected` is the set that a crawl fills: what the report keeps of each address
  // (the page it was met on first, its request's outcome) it keeps by the address's
  // entry there, in 8 bytes, and an address that the crawl has stored is not stored
  // again. Kept by their text, in a map of strings as --json keeps the pages, they made
  // the crawl of a generated site of 100,004 addresses 17% slower; this way, 2%.
  explicit HtmlReport(const StringSet& collected) : collected_(collected) {}

  void scan_started(std::string_view protocol, std::string_view address) override;
  void address_found(std::string_view address, std::string_view page) override;
  void request_done(std::string_view address, Error error) override;
  void listing_done(std::string_view path, std::size_t lines, Error error) override;
  void failure(std::string_view line) override;
  void result(std::string_view entry) override;
  void interrupted(std::string_view signal) override;
  void finish() override;
  std::size_t held_bytes() const override {
    return Report::held_bytes() + entries_.capacity() * sizeof(Entry) + held_;
  }

 protected:
  void write_text(std::string_view) override {}

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // What is kept of an entry of `collected_`.
  struct Entry {
    // The page it was met on first: an entry of `collected_`, or with kLoose set the
    // index in loose_pages_ of a page the set does not hold (the start address), or
    // kNone.
    std::uint32_t page = kNone;
    // 0 when not requested, 1 when answered with success, 2 + the index of the error
    // text when the request failed.
    std::uint32_t outcome = 0;
  };
  static constexpr std::uint32_t kLoose = 0x80000000;
  struct Loose {
    std::string address;
    std::uint32_t outcome;
  };
  struct FailedListing {
    std::string path;
    std::uint32_t error;
  };

  // The index of `text` (as shown) in the table of error texts, added when new.
  std::uint32_t error_index(std::string_view text);
  // Where `page` is kept, for Entry::page.
  std::uint32_t page_reference(std::string_view page);
  std::string_view page_text(std::uint32_t reference) const;
  // The outcome of the request for `address` (Entry::outcome).
  std::uint32_t outcome_of(std::string_view address) const;
  // An entry of the result section as the page shows it.
  std::string shown_entry(std::string_view entry) const;
  // The page up to the tree, once.
  void begin_page();
  void append_meta();
  void append_broken();
  void write_pending();

  const StringSet& collected_;
  bool web_ = false;
  std::string start_;     // as shown
  bool masked_ = false;   // the start address had a password, shown as "***"
  std::string ftp_root_;  // "ftp://host" as shown, before each path of a walk
  std::chrono::system_clock::time_point started_at_;
  std::chrono::steady_clock::time_point started_;
  std::vector<Entry> entries_;  // by entry of collected_
  // Pages and requests that collected_ does not hold (the start address, when no page
  // links it).
  std::vector<std::string> loose_pages_;
  std::vector<Loose> loose_outcomes_;
  std::string last_page_;  // the page of the address found last, and its reference
  std::uint32_t last_page_reference_ = kNone;
  std::unordered_map<std::string, std::uint32_t> error_indexes_;
  std::vector<const std::string*> errors_;  // the keys of error_indexes_, by index
  std::vector<FailedListing> failed_listings_;
  std::vector<std::string> failure_lines_;
  std::string interrupted_by_;
  bool budget_spent_ = false;
  std::size_t held_ = 0;  // beyond entries_
  std::string pending_;   // page text not written out yet
  std::optional<TreeWriter> tree_;
};

}  // namespace quorvel::cli

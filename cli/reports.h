#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/sitemap.h"
#include "cli/status_line.h"
#include "common/address.h"
#include "common/output_log.h"

namespace quorvel::cli {

// What went wrong in a scan, counted from its notes; the exit status comes from it.
struct Tally {
  std::size_t entries = 0;
  std::size_t requests = 0;  // web requests, or FTP listings
  std::size_t failed_requests = 0;
  std::size_t failures = 0;  // failure lines that belong to no request
  void count_request(OutputLog::Error error) {
    ++requests;
    if (error) ++failed_requests;
  }
  bool anything_failed() const { return failed_requests != 0 || failures != 0; }
};

// Standard output, held back until the scan waits for the network or ends: a reader
// still sees each line before the request that follows it, at a fraction of the writes.
// Throws std::runtime_error when standard output cannot be written.
void write_out(std::string_view bytes);
void flush_out();

// What both reports share: standard output held back until the scan waits for the
// network (or, into a file, at most ten times a second), the tally of what failed, from
// which the exit status comes, and the counts of a status line.
class Report : public OutputLog {
 public:
  void scroll_to_end() override {}
  void scan_started(std::string_view protocol, std::string_view address) override {
    progress_.ftp = protocol == "ftp";
    start_address_ = mask_password(address);
    site_ = network_location(address);
  }
  // The address the scan started from, as shown.
  const std::string& start_address() const { return start_address_; }
  void address_found(std::string_view, std::string_view) override { ++progress_.found; }
  void file_found(std::string_view) override { ++progress_.found; }
  void request_done(std::string_view, Error error) override { count_request(error); }
  void page_answered(std::string_view address, std::string_view final_address,
                     std::string_view last_modified) override;
  void listing_done(std::string_view, std::size_t, Error error) override { count_request(error); }
  void failure(std::string_view) override {
    ++tally_.failures;
    ++progress_.failed;
  }
  void result(std::string_view) override { ++tally_.entries; }
  void before_network_wait() override;
  // Once the result section is written: what closes the report, then all of it out.
  virtual void finish() { flush(); }
  const Tally& tally() const { return tally_; }
  const Progress& progress() const { return progress_; }
  // A status line on the terminal that standard output goes to as well: each flush
  // erases it first.
  void share_terminal_with(StatusLine* line) { status_line_ = line; }
  // Standard output is a file: nobody waits on each line there, and a write for every
  // request costs more than a small page's links (`tail -f` still follows along).
  void write_out_at_intervals() { at_intervals_ = true; }
  // Keeps the pages answered with success for `sitemap` too (which must outlive this).
  void collect_for(Sitemap* sitemap) { sitemap_ = sitemap; }
  std::size_t held_bytes() const override { return sitemap_ ? sitemap_->held_bytes() : 0; }

 private:
  void count_request(Error error) {
    tally_.count_request(error);
    ++progress_.requests;
    if (error) ++progress_.failed;
  }
  void flush() {
    if (status_line_) {
      status_line_->around_output(flush_out);
    } else {
      flush_out();
    }
  }

  Tally tally_;
  Progress progress_;
  StatusLine* status_line_ = nullptr;
  Sitemap* sitemap_ = nullptr;
  std::string start_address_;
  std::string site_;  // the start address's network location
  bool at_intervals_ = false;
  std::chrono::steady_clock::time_point last_write_out_{};
};

// The log text, as the window shows it.
class TextReport : public Report {
 protected:
  void write_text(std::string_view text) override { write_out(text); }
};

// Where each same-site address was met first, for the reports that tell it.
class FirstPages {
 public:
  void add(std::string_view address, std::string_view page);
  // The page, as the scan holds it; null when none is known.
  const std::string* page_of(std::string_view address) const;
  std::size_t held_bytes() const { return held_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;  // into pages_
  std::vector<std::string> pages_;
  std::size_t held_ = 0;
};

// The report for programs: one JSON object per line, written as the scan goes.
class JsonReport : public Report {
 public:
  void scan_started(std::string_view protocol, std::string_view address) override;
  void address_found(std::string_view address, std::string_view page) override;
  void request_done(std::string_view address, Error error) override;
  void ftp_connected(std::string_view host, Error error) override;
  void listing_done(std::string_view path, std::size_t lines, Error error) override;
  void failure(std::string_view line) override;
  void result(std::string_view entry) override;
  void interrupted(std::string_view signal) override;
  // The totals line, last.
  void finish() override;
  // The page of every address is kept for the result lines.
  std::size_t held_bytes() const override {
    return Report::held_bytes() + first_pages_.held_bytes();
  }

 protected:
  void write_text(std::string_view) override {}

 private:
  // The page on which `address` was met first, as shown; nothing when none is known.
  std::optional<std::string> found_on(std::string_view address) const;
  std::string shown(std::string_view address) const;

  bool web_ = false;  // addresses, whose passwords are masked; FTP results are paths
  FirstPages first_pages_;
};

// The directory an FTP path was listed in: all before its last "/", or "/"; "" for a
// path without one.
std::string_view directory_of(std::string_view path);

// The result section for spreadsheets: CSV (RFC 4180, UTF-8, CR LF line ends), a header
// row, then a row for each entry in the section's order. A web scan's rows say where
// each address was met first and whether it was requested, failed and why
// (address,found_on,requested,failed,error); an FTP walk's give each path and the
// directory it was listed in (path,directory).
class CsvReport : public Report {
 public:
  void scan_started(std::string_view protocol, std::string_view address) override;
  void address_found(std::string_view address, std::string_view page) override;
  void request_done(std::string_view address, Error error) override;
  void result(std::string_view entry) override;
  std::size_t held_bytes() const override {
    return Report::held_bytes() + first_pages_.held_bytes() + outcomes_held_;
  }

 protected:
  void write_text(std::string_view) override {}

 private:
  bool web_ = false;
  FirstPages first_pages_;
  // The error of each address requested; "" for none.
  std::unordered_map<std::string, std::string> outcomes_;
  std::size_t outcomes_held_ = 0;
};

}  // namespace quorvel::cli

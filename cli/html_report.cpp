/*
 * Turns the events of a scan into one HTML page that carries its data as a single JSON object.
 * While the scan runs, the event methods only gather outcomes, linking pages and error texts, held
 * as small indexes. Each result then joins its address with the outcome noted for it and goes into
 * the tree, so outcomes have to arrive before the results. The finishing step adds the rest of the
 * object in a fixed order: meta, errors, broken addresses. All output passes through one pending
 * buffer, which is written out whenever it grows large.
 */
#include "cli/html_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "cli/json.h"
#include "common/address.h"
#include "common/scan_state.h"
#include "common/text.h"

namespace quorvel::cli {

namespace {

// kPageBeforeData and kPageAfterData: the page of cli/html_page/ cut where the data goes,
// its style and script inlined, with their hashes in its Content-Security-Policy.
#include "html_page.inc"

// Page text is written out in pieces of about this size, so that a tree of any size
// needs no more memory than this beyond the scan's own.
constexpr std::size_t kWriteOutBytes = 64 * 1024;

// Outside text as the log shows it: control characters and bytes that are not UTF-8
// as U+FFFD.
std::string shown_text(std::string_view text) {
  if (find_unprintable(text) == std::string_view::npos) return std::string(text);
  return printable(text);
}

// Returns an empty string when the time cannot be converted or formatted: strftime then reports a
// length of 0.
std::string local_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  char text[64];
  if (!localtime_r(&seconds, &local)) return {};
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local));
}

void append_number(std::string& out, std::size_t value) {
  out += std::to_string(value);
}

// The comma comes first, so this cannot write the first key of an object; append_meta spells that
// one out itself.
void append_key(std::string& out, std::string_view key) {
  out += ',';
  append_script_json_string(out, key);
  out += ':';
}

}  // namespace

void HtmlReport::scan_started(std::string_view protocol, std::string_view address) {
  Report::scan_started(protocol, address);
  web_ = protocol == "http";
  start_ = shown_text(start_address());
  // Compares the unfiltered texts, so replacing unprintable characters in start_ does not count as
  // masking.
  masked_ = start_address() != address;
  if (!web_) ftp_root_ = "ftp://" + std::string(network_location(start_));
  // The wall clock gives the date to show; the steady clock gives the duration, which a change of
  // the system time must not distort.
  started_at_ = std::chrono::system_clock::now();
  started_ = std::chrono::steady_clock::now();
}

// Gives a page a number to store instead of its text: its index in collected_, or, with the kLoose
// bit set, its index in loose_pages_. The last answer is kept because the links of one page tend
// to come in a row.
std::uint32_t HtmlReport::page_reference(std::string_view page) {
  if (last_page_reference_ != kNone && page == last_page_) return last_page_reference_;
  if (const std::optional<std::uint32_t> entry = collected_.find(page)) {
    last_page_reference_ = *entry;
  } else {
    const auto loose = std::find(loose_pages_.begin(), loose_pages_.end(), page);
    // When the page is not found, this distance equals the list's size, which is the index the
    // page gets when appended below: with 3 loose pages, the new one is 3.
    last_page_reference_ = kLoose | static_cast<std::uint32_t>(loose - loose_pages_.begin());
    if (loose == loose_pages_.end()) {
      loose_pages_.emplace_back(page);
      held_ += page.size() + 64;
    }
  }
  last_page_.assign(page);
  return last_page_reference_;
}

// Undoes page_reference. The caller must rule out kNone first, since it stands for no page.
std::string_view HtmlReport::page_text(std::uint32_t reference) const {
  if (reference & kLoose) return loose_pages_[reference & ~kLoose];
  return collected_[reference];
}

void HtmlReport::address_found(std::string_view address, std::string_view page) {
  Report::address_found(address, page);
  // The crawl notes an address right after adding it: the set's last entry, compared in
  // memory just written, spares a lookup.
  const std::size_t size = collected_.size();
  const std::optional<std::uint32_t> entry =
      size != 0 && collected_[static_cast<std::uint32_t>(size - 1)] == address
          ? std::optional(static_cast<std::uint32_t>(size - 1))
          : collected_.find(address);
  if (!entry) return;
  // entries_ runs parallel to collected_ but grows only here, so it can be shorter; other methods
  // check its size before they index it.
  if (entries_.size() <= *entry) entries_.resize(*entry + 1);
  // The first page that links an address is kept; later ones change nothing.
  if (entries_[*entry].page == kNone) entries_[*entry].page = page_reference(page);
}

// Equal texts share one index, so an error repeated by thousands of requests is stored once.
std::uint32_t HtmlReport::error_index(std::string_view text) {
  const std::string shown = shown_text(text);
  const auto [it, added] =
      error_indexes_.emplace(shown, static_cast<std::uint32_t>(error_indexes_.size()));
  if (added) {
    // Points at the map's own key instead of a copy, so keys must stay where they are while the
    // map grows.
    errors_.push_back(&it->first);
    held_ += shown.size() + 128;
  }
  return it->second;
}

void HtmlReport::request_done(std::string_view address, Error error) {
  Report::request_done(address, error);
  // One number holds the whole outcome: 0 for no request, 1 for an answer, 2 and up for an error.
  // The first error text has index 0 and is stored as 2; readers subtract 2 to get the index back.
  const std::uint32_t outcome = error ? 2 + error_index(*error) : 1;
  const std::optional<std::uint32_t> entry = collected_.find(address);
  if (entry && *entry < entries_.size()) {
    entries_[*entry].outcome = outcome;
  } else {
    loose_outcomes_.push_back({std::string(address), outcome});
    held_ += address.size() + 64;
  }
}

std::uint32_t HtmlReport::outcome_of(std::string_view address) const {
  const std::optional<std::uint32_t> entry = collected_.find(address);
  // A slot still at 0 falls through to the loose list too, because the outcome may have been noted
  // there before the slot existed.
  if (entry && *entry < entries_.size() && entries_[*entry].outcome != 0) {
    return entries_[*entry].outcome;
  }
  for (const Loose& loose : loose_outcomes_) {
    if (loose.address == address) return loose.outcome;
  }
  return 0;
}

void HtmlReport::listing_done(std::string_view path, std::size_t lines, Error error) {
  Report::listing_done(path, lines, error);
  if (!error) return;
  failed_listings_.push_back({std::string(path), error_index(*error)});
  held_ += path.size() + 64;
}

void HtmlReport::failure(std::string_view line) {
  Report::failure(line);
  if (StateBudget::is_spent_line(line)) budget_spent_ = true;
  failure_lines_.push_back(shown_text(trim(line)));
  held_ += line.size() + 64;
}

void HtmlReport::interrupted(std::string_view signal) {
  interrupted_by_ = signal;
}

std::string HtmlReport::shown_entry(std::string_view entry) const {
  return web_ ? shown_text(mask_password(entry)) : ftp_root_ + shown_text(entry);
}

// Does its work once. It is called for each result and again at the end, so a scan without results
// still gets a complete page.
void HtmlReport::begin_page() {
  if (tree_) return;
  pending_ += kPageBeforeData;
  pending_ += "{\"tree\":";
  tree_.emplace(pending_);
}

void HtmlReport::result(std::string_view entry) {
  Report::result(entry);
  begin_page();
  // An FTP walk has no outcome per entry, so its entries all go in as not requested; its failed
  // listings appear under broken instead.
  const std::uint32_t outcome = web_ ? outcome_of(entry) : 0;
  const EntryState state = outcome == 0   ? EntryState::not_requested
                           : outcome == 1 ? EntryState::answered
                                          : EntryState::failed;
  tree_->add(shown_entry(entry), state, outcome >= 2 ? outcome - 2 : 0);
  if (pending_.size() >= kWriteOutBytes) write_pending();
}

void HtmlReport::append_meta() {
  std::string& out = pending_;
  out += ",\"meta\":{\"protocol\":";
  append_script_json_string(out, web_ ? "http" : "ftp");
  append_key(out, "start");
  append_script_json_string(out, start_);
  append_key(out, "masked");
  out += masked_ ? "true" : "false";
  if (!web_) {
    append_key(out, "root");
    append_script_json_string(out, ftp_root_);
  }
  append_key(out, "started");
  append_script_json_string(out, local_time_text(started_at_));
  append_key(out, "seconds");
  char seconds[32];
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  std::snprintf(seconds, sizeof seconds, "%.3f", took.count());
  out += seconds;
  append_key(out, "requests");
  append_number(out, tally().requests);
  append_key(out, "failed_requests");
  append_number(out, tally().failed_requests);
  append_key(out, "entries");
  append_number(out, tally().entries);
  append_key(out, "failures");
  out += '[';
  for (std::size_t i = 0; i < failure_lines_.size(); ++i) {
    if (i) out += ',';
    append_script_json_string(out, failure_lines_[i]);
  }
  out += ']';
  append_key(out, "interrupted");
  if (interrupted_by_.empty()) {
    out += "null";
  } else {
    append_script_json_string(out, interrupted_by_);
  }
  append_key(out, "budget_spent");
  out += budget_spent_ ? "true" : "false";
  append_key(out, "version");
  append_script_json_string(out, QUORVEL_VERSION);
  out += '}';
}

void HtmlReport::append_broken() {
  // (group, address, error): the group is the page that links the address, or for a
  // walk the directory that holds the one whose listing failed; "" for none (the start).
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> broken;
  if (web_) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      if (entry.outcome < 2) continue;
      broken.emplace_back(entry.page == kNone ? "" : shown_entry(page_text(entry.page)),
                          shown_entry(collected_[i]), entry.outcome - 2);
    }
    for (const Loose& loose : loose_outcomes_) {
      if (loose.outcome >= 2)
        broken.emplace_back("", shown_entry(loose.address), loose.outcome - 2);
    }
  } else {
    for (const FailedListing& listing : failed_listings_) {
      const std::string_view directory = directory_of(listing.path);
      // The root directory has no parent to be listed under, so it goes into the group without a
      // name.
      broken.emplace_back(directory.empty() || listing.path == "/" ? "" : shown_entry(directory),
                          shown_entry(listing.path), listing.error);
    }
  }
  // Sorting brings the addresses of a group together, which the loop below relies on, and puts the
  // nameless group first.
  std::sort(broken.begin(), broken.end());
  std::string& out = pending_;
  out += ",\"broken\":[";
  for (std::size_t i = 0; i < broken.size(); ++i) {
    const auto& [group, address, error] = broken[i];
    const bool new_group = i == 0 || std::get<0>(broken[i - 1]) != group;
    // A new group first closes the address list and the group before it. Addresses a and b under
    // p, then c under q, come out as [[p,[[a,0],[b,1]]],[q,[[c,0]]]], with the last group closed
    // after the loop.
    if (new_group) {
      if (i) out += "]],";
      out += '[';
      if (group.empty()) {
        out += "null";
      } else {
        append_script_json_string(out, group);
      }
      out += ",[";
    } else {
      out += ',';
    }
    out += '[';
    append_script_json_string(out, address);
    out += ',';
    append_number(out, error);
    out += ']';
    if (pending_.size() >= kWriteOutBytes) write_pending();
  }
  if (!broken.empty()) out += "]]";
  out += ']';
}

void HtmlReport::finish() {
  begin_page();
  tree_->finish();
  append_meta();
  // The position in this array is the index that the tree and the broken list use, so the order of
  // errors_ must be kept.
  pending_ += ",\"errors\":[";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i) pending_ += ',';
    append_script_json_string(pending_, *errors_[i]);
  }
  pending_ += ']';
  append_broken();
  pending_ += '}';
  pending_ += kPageAfterData;
  write_pending();
  Report::finish();
}

void HtmlReport::write_pending() {
  write_out(pending_);
  // Emptied in place, since tree_ was constructed with this same string.
  pending_.clear();
}

}  // namespace quorvel::cli

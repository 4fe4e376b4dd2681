/*
 * Turns a scan's notes into JSON Lines or CSV rows on standard output. scan_started comes first:
 * it settles whether entries are web addresses or FTP paths, and for CSV it writes the header.
 * Found addresses and, for CSV, finished requests are remembered under the unmasked address, so
 * that a later result can look up where an entry was first met and how its request ended.
 * Overrides that count something also call their Report counterpart, which keeps the tally.
 */
#include "cli/reports.h"

#include <cstdio>
#include <stdexcept>

#include "cli/json.h"
#include "common/address.h"
#include "common/text.h"

namespace quorvel::cli {

// Success may only mean that stdio has buffered the bytes. A full disk can surface as late as
// flush_out, so both check and throw.
void write_out(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    throw std::runtime_error("cannot write to standard output");
  }
}

void flush_out() {
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write to standard output");
}

void Report::page_answered(std::string_view, std::string_view final_address,
                           std::string_view last_modified) {
  // A page reached through redirects is listed where they led, when that is on the site:
  // a search engine reports an address that redirects as a page with a redirect. As
  // requested: percent-encoded where the page's link was not, without a fragment.
  if (sitemap_ && network_location(final_address) == site_) {
    sitemap_->add(mask_password(request_url(final_address)), last_modified);
  }
}

void Report::before_network_wait() {
  // Within 100 ms of the last flush the output stays held; a later wait or finish(), which skips
  // this check, writes it. After a flush at 0 ms, a wait at 40 ms returns here and one at 120 ms
  // flushes.
  if (at_intervals_) {
    constexpr std::chrono::milliseconds kInterval{100};
    const auto now = std::chrono::steady_clock::now();
    if (now - last_write_out_ < kInterval) return;
    last_write_out_ = now;
  }
  flush();
}

namespace {

// One object of the report, built field by field and written as one line.
class JsonLine {
 public:
  explicit JsonLine(std::string_view type) { text("type", type); }
  JsonLine& text(std::string_view key, std::string_view value) {
    start(key);
    append_json_string(line_, value);
    return *this;
  }
  JsonLine& text_or_null(std::string_view key, const std::optional<std::string>& value) {
    if (value) return text(key, *value);
    start(key);
    line_ += "null";
    return *this;
  }
  JsonLine& number(std::string_view key, std::size_t value) {
    start(key);
    line_ += std::to_string(value);
    return *this;
  }
  // "ok", and the error's text when there is one.
  JsonLine& outcome(OutputLog::Error error) {
    start("ok");
    line_ += error ? "false" : "true";
    if (error) text("error", *error);
    return *this;
  }
  void write() {
    line_ += "}\n";
    write_out(line_);
  }

 private:
  // An empty line_ means the first field, which opens the object; later ones get a comma. The
  // constructor writes "type", so that field gets the brace.
  void start(std::string_view key) {
    line_ += line_.empty() ? '{' : ',';
    append_json_string(line_, key);
    line_ += ':';
  }
  std::string line_;
};

}  // namespace

std::string JsonReport::shown(std::string_view address) const {
  return web_ ? mask_password(address) : std::string(address);
}

void JsonReport::scan_started(std::string_view protocol, std::string_view address) {
  Report::scan_started(protocol, address);
  web_ = protocol == "http";
  // An FTP walk starts from an address too, so it is masked directly: shown() would leave it
  // unchanged there.
  JsonLine("start").text("protocol", protocol).text("address", mask_password(address)).write();
}

// Addresses map to positions in pages_, and emplace keeps the first. Adding b from P, c from P,
// then b from Q leaves pages_ as P, Q with b and c both at 0. Only the last page is compared, so
// one that returns later is stored again, which leaves earlier positions valid.
void FirstPages::add(std::string_view address, std::string_view page) {
  // A page's links arrive together, so only a new page is stored.
  if (pages_.empty() || pages_.back() != page) {
    pages_.emplace_back(page);
    held_ += page.size() + 64;
  }
  // The key's bytes, its node, the bucket and the allocator's overhead, roughly.
  if (index_.emplace(address, pages_.size() - 1).second) held_ += address.size() + 112;
}

// The pointer leads into pages_ and holds only until the next add(), which may move the strings.
const std::string* FirstPages::page_of(std::string_view address) const {
  const auto it = index_.find(std::string(address));
  return it == index_.end() ? nullptr : &pages_[it->second];
}

void JsonReport::address_found(std::string_view address, std::string_view page) {
  Report::address_found(address, page);
  first_pages_.add(address, page);
}

std::optional<std::string> JsonReport::found_on(std::string_view address) const {
  const std::string* page = first_pages_.page_of(address);
  if (!page) return std::nullopt;
  return shown(*page);
}

void JsonReport::request_done(std::string_view address, Error error) {
  Report::request_done(address, error);
  JsonLine("request")
      .text("address", shown(address))
      .text_or_null("found_on", found_on(address))
      .outcome(error)
      .write();
}

void JsonReport::ftp_connected(std::string_view host, Error error) {
  JsonLine("ftp_connection").text("host", host).outcome(error).write();
}

void JsonReport::listing_done(std::string_view path, std::size_t lines, Error error) {
  Report::listing_done(path, lines, error);
  JsonLine line("listing");
  line.text("path", path).outcome(error);
  // A failed listing carries "error" and no "lines", so a reader cannot take it for an empty
  // directory.
  if (!error) line.number("lines", lines);
  line.write();
}

void JsonReport::failure(std::string_view text) {
  Report::failure(text);
  JsonLine("failure").text("text", text).write();
}

void JsonReport::result(std::string_view entry) {
  Report::result(entry);
  JsonLine line("result");
  line.text("entry", shown(entry));
  // Looked up by the entry as the scan gave it, the key that address_found stored, not by its
  // masked form. Unlike a request line, a result without a known page leaves the key out.
  if (const std::optional<std::string> page = found_on(entry)) line.text("found_on", *page);
  line.write();
}

void JsonReport::interrupted(std::string_view signal) {
  JsonLine("interrupted").text("signal", signal).write();
}

void JsonReport::finish() {
  JsonLine("totals")
      .number("entries", tally().entries)
      .number("requests", tally().requests)
      .number("failed_requests", tally().failed_requests)
      .number("failures", tally().failures)
      .write();
  // Flushes, so it must follow the totals line; the other way round, that line would stay in the
  // buffer.
  Report::finish();
}

namespace {

// One CSV row, RFC 4180: a field is quoted when it holds a comma, a quote or a line
// break, and its quotes are doubled.
class CsvRow {
 public:
  CsvRow& field(std::string_view text) {
    // A server's words reach a spreadsheet as they reach the log: valid UTF-8, no control.
    std::string cleaned;
    if (find_unprintable(text) != std::string_view::npos) cleaned = printable(text);
    const std::string_view value = cleaned.empty() ? text : cleaned;
    if (!line_.empty()) line_ += ',';
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
      line_ += value;
      return *this;
    }
    // For example, the field a"b,c is written as "a""b,c".
    line_ += '"';
    for (const char c : value) {
      if (c == '"') line_ += '"';
      line_ += c;
    }
    line_ += '"';
    return *this;
  }
  CsvRow& flag(bool value) { return field(value ? "true" : "false"); }
  void write() {
    line_ += "\r\n";
    write_out(line_);
  }

 private:
  std::string line_;
};

}  // namespace

// "/pub/a.txt" gives "/pub" and "/a.txt" gives "/", where cutting at the slash would leave
// nothing. The view points into `path` and must not outlive it.
std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

void CsvReport::scan_started(std::string_view protocol, std::string_view address) {
  Report::scan_started(protocol, address);
  web_ = protocol == "http";
  if (web_) {
    CsvRow()
        .field("address")
        .field("found_on")
        .field("requested")
        .field("failed")
        .field("error")
        .write();
  } else {
    CsvRow().field("path").field("directory").write();
  }
}

void CsvReport::address_found(std::string_view address, std::string_view page) {
  Report::address_found(address, page);
  first_pages_.add(address, page);
}

void CsvReport::request_done(std::string_view address, Error error) {
  Report::request_done(address, error);
  const std::string_view text = error ? *error : std::string_view();
  // The first outcome of an address stays; a repeated request changes neither it nor the byte
  // count.
  if (outcomes_.emplace(address, text).second) outcomes_held_ += address.size() + text.size() + 128;
}

void CsvReport::result(std::string_view entry) {
  Report::result(entry);
  if (!web_) {
    CsvRow().field(entry).field(directory_of(entry)).write();
    return;
  }
  const std::string* page = first_pages_.page_of(entry);
  const auto outcome = outcomes_.find(std::string(entry));
  // An address met but not requested has no outcome and ends its row with false,false and an empty
  // error. A stored empty text means the request succeeded.
  const bool requested = outcome != outcomes_.end();
  const bool failed = requested && !outcome->second.empty();
  CsvRow()
      .field(mask_password(entry))
      .field(page ? mask_password(*page) : "")
      .flag(requested)
      .flag(failed)
      .field(failed ? std::string_view(outcome->second) : "")
      .write();
}

}  // namespace quorvel::cli

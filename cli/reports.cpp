#include "cli/reports.h"

#include <cstdio>
#include <stdexcept>

#include "cli/json.h"
#include "common/address.h"

namespace quorvel::cli {

void write_out(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    throw std::runtime_error("cannot write to standard output");
  }
}

void flush_out() {
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write to standard output");
}

void Report::before_network_wait() {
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
  JsonLine("start").text("protocol", protocol).text("address", mask_password(address)).write();
}

void JsonReport::address_found(std::string_view address, std::string_view page) {
  Report::address_found(address, page);
  // A page's links arrive together, so only a new page is stored.
  if (pages_.empty() || pages_.back() != page) {
    pages_.emplace_back(page);
    held_ += page.size() + 64;
  }
  // The key's bytes, its node, the bucket and the allocator's overhead, roughly.
  if (found_on_.emplace(address, pages_.size() - 1).second) held_ += address.size() + 112;
}

std::optional<std::string> JsonReport::found_on(std::string_view address) const {
  const auto it = found_on_.find(std::string(address));
  if (it == found_on_.end()) return std::nullopt;
  return shown(pages_[it->second]);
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
  Report::finish();
}

}  // namespace quorvel::cli

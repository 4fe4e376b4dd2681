// The crawl over a small site served from memory, against a plain recursive crawl
// written here. The crawl hands the links after a page's first new page to the source
// as idle work; whatever share of it the source does while it waits, and wherever the
// scan is interrupted, the crawl must give what nested steps give: the same requests in
// the same order, the same visited and collected sets in the same order, the same page
// for each address found, the same result section.
//
// Input: pieces separated by 0xFF bytes.
//   - The first is the script. Its first byte is the interruption: 0 none; else its low
//     7 bits are the step (1 for the start page, counting each address whose request
//     begins) whose request is abandoned with Interrupted, in wait_turn before the
//     progress line when bit 7 is set, else in fetch_while once the request is recorded
//     and its idle work done (a step past the crawl's last abandons nothing). Each
//     later byte is one step's idle work, in step order and over again from the first
//     when they run out (none at all without them): bits 0-1 for wait_turn, bits 2-3 for
//     fetch_while, each 0 none, 1 one call, 2 up to three calls, 3 calls until idle()
//     returns false.
//   - The next ones are the pages of kPages, in that order; a page without a piece, or
//     whose piece begins with 0xFE, fails with a 404, as does any other address. A page
//     is served whatever fragment its address has. Each byte b of a piece is one link,
//     kValues[b % 41] (the last of them 16,364 bytes of filler instead, so that a few
//     make a page longer than what the crawl tokenizes before its first new page), in
//     the tag (b / 41) % 3 picks: <a href="V">, <img src='V'>, <link href=V>.
// The crawl starts at http://s/. QUORVEL_FUZZ_SHOW_LOG=1 prints the site and the scan's log.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/output_log.h"
#include "common/scan_state.h"
#include "common/stop_request.h"
#include "http_client/request.h"
#include "http_scan/crawl.h"
#include "http_scan/links.h"
#include "tests/fuzz/check.h"

namespace {

constexpr char kSeparator = '\xFF';
constexpr char kNotFound = '\xFE';
constexpr std::string_view kSite = "s";
constexpr std::string_view kStart = "http://s/";
constexpr std::string_view kProgress = "[HTTP] 扫描: ";

// The site's pages: three folders, pages that differ only in their query, and the
// start address without its path.
constexpr std::array<std::string_view, 13> kPages = {
    "http://s/",         "http://s/x.html",   "http://s/b.html",     "http://s/a/",
    "http://s/a/b.html", "http://s/a/x.html", "http://s/a/b/",       "http://s/a/b/x.html",
    "http://s/?q",       "http://s/x.html?q", "http://s/a/b.html?q", "http://s/c.html?q",
    "http://s",
};

// Link values that resolve differently page by page (empty, "?", "#", and those with
// blanks before them) or folder by folder, and ones that do not: what the crawl's memo
// of link values has to tell apart. Then resources, foreign addresses and a 404.
// clang-format off
constexpr std::array<std::string_view, 40> kValues = {
    /*  0 */ "",          " ?q",         "?q",          "#x",          " #x",
    /*  5 */ "?",         "?q#x",        ".",           "./",          "../",
    /* 10 */ "/",         "x.html",      "b.html",      "./x.html",    " x.html\n",
    /* 15 */ "x.html#x",  "c.html?q",    "x",           "a/",          "b/",
    /* 20 */ "a/b.html",  "../a/b.html", "../x.html",   "/x.html",     "/b.html",
    /* 25 */ "/a/",       "/a/b.html",   "/a/b/",       "/a/b.html?q", "s.css",
    /* 30 */ "/a/s.css",  "s.css?v=1.2", "gone.html",   "http://s",    "http://s/",
    /* 35 */ "http://s/a/x.html", "HTTP://s/a/", "http://t/a/", "//t/x.html", "mailto:u@s",
};
// clang-format on
constexpr std::size_t kCodes = kValues.size() + 1;  // the values and the filler
// Just short of the crawl's first cut (16 KiB), so that the tag after one filler
// straddles it.
constexpr std::size_t kFillerBytes = 16 * 1024 - 20;

enum class Idle : std::uint8_t { kNone, kOnce, kFew, kAll };

struct Script {
  std::size_t interrupted_step = 0;  // 0: none
  bool interrupted_waiting = false;  // in wait_turn, before the request
  std::vector<std::uint8_t> idle;    // per step, cycling

  Idle idle_for(std::size_t step, bool waiting) const {
    if (idle.empty()) return Idle::kNone;
    const std::uint8_t choice = idle[(step - 1) % idle.size()];
    return static_cast<Idle>(waiting ? choice & 3 : (choice >> 2) & 3);
  }
};

struct Site {
  std::array<std::optional<std::string>, kPages.size()> bodies;     // none: 404
  std::array<std::vector<std::string_view>, kPages.size()> values;  // for messages

  // The body served for `address`, whatever its fragment; none for a 404.
  const std::string* page(std::string_view address) const {
    address = address.substr(0, address.find('#'));
    const auto it = std::find(kPages.begin(), kPages.end(), address);
    if (it == kPages.end()) return nullptr;
    const std::optional<std::string>& body = bodies[it - kPages.begin()];
    return body ? &*body : nullptr;
  }
};

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = input.find(kSeparator);
    pieces.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    input.remove_prefix(end + 1);
  }
}

Script read_script(std::string_view piece) {
  Script script;
  if (piece.empty()) return script;
  const auto first = static_cast<std::uint8_t>(piece[0]);
  script.interrupted_step = first & 0x7F;
  script.interrupted_waiting = (first & 0x80) != 0;
  for (const char c : piece.substr(1)) script.idle.push_back(static_cast<std::uint8_t>(c));
  return script;
}

void read_page(std::string_view piece, std::optional<std::string>& body,
               std::vector<std::string_view>& values) {
  if (piece.starts_with(kNotFound)) return;
  std::string html = "<html><body>\n";
  for (const char c : piece) {
    const auto b = static_cast<std::uint8_t>(c);
    const std::size_t code = b % kCodes;
    if (code == kValues.size()) {
      html.append(kFillerBytes, ' ');
      values.push_back("<filler>");
      continue;
    }
    const std::string value(kValues[code]);
    switch (b / kCodes % 3) {
      case 0:
        html += "<a href=\"" + value + "\">x</a>\n";
        break;
      case 1:
        html += "<img src='" + value + "'>\n";
        break;
      default:
        html += "<link href=" + value + ">\n";
        break;
    }
    values.push_back(kValues[code]);
  }
  body = html + "</body></html>\n";
}

// Serves the site, does the script's share of the idle work and abandons the step the
// script says. Records the requests.
class ScriptedSource : public quorvel::PageSource {
 public:
  ScriptedSource(const Site& site, const Script& script) : site_(site), script_(script) {}

  std::vector<std::string> requested;
  std::size_t steps = 0;  // wait_turn calls: one for every step

  quorvel::FetchResult fetch(const std::string& address) override {
    quorvel::FetchResult r;
    if (const std::string* body = site_.page(address)) {
      r.ok = true;
      r.body = *body;
      r.content_type = "text/html; charset=utf-8";
    } else {
      r.error = "HTTP 404 Not Found: " + address;
    }
    return r;
  }

  void wait_turn(const quorvel::IdleWork& idle) override {
    ++steps;
    FUZZ_REQUIRE(requested.size() + 1 == steps);  // one pause before each request
    work(script_.idle_for(steps, true), idle);
    if (steps == script_.interrupted_step && script_.interrupted_waiting) {
      throw quorvel::Interrupted(SIGINT);
    }
  }

  quorvel::FetchResult fetch_while(const std::string& address,
                                   const quorvel::IdleWork& idle) override {
    requested.push_back(address);
    FUZZ_REQUIRE(requested.size() == steps);
    work(script_.idle_for(steps, false), idle);
    if (steps == script_.interrupted_step) throw quorvel::Interrupted(SIGINT);
    return fetch(address);
  }

 private:
  static void work(Idle share, const quorvel::IdleWork& idle) {
    const std::size_t calls = share == Idle::kNone   ? 0
                              : share == Idle::kOnce ? 1
                              : share == Idle::kFew  ? 3
                                                     : SIZE_MAX;
    // A page holds at most a few thousand links, 64 of them handled a call.
    constexpr std::size_t kMaxCalls = 100000;
    std::size_t n = 0;
    while (n < calls && idle()) FUZZ_REQUIRE(++n < kMaxCalls);
  }

  const Site& site_;
  const Script& script_;
};

// Keeps what the crawl reports besides its text: the first page of each address found,
// the requests done, the interruption and the result section.
class EventLog : public quorvel::OutputLog {
 public:
  void scroll_to_end() override {}
  void address_found(std::string_view address, std::string_view page) override {
    found.push_back(std::string(address) + " on " + std::string(page));
  }
  void request_done(std::string_view address, Error error) override {
    done.push_back(std::string(address) + (error ? " failed" : " ok"));
  }
  void interrupted(std::string_view /*signal*/) override { ++interruptions; }
  void result(std::string_view entry) override { results.emplace_back(entry); }

  // The addresses of the progress lines.
  std::vector<std::string> progress() const {
    std::vector<std::string> addresses;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.starts_with(kProgress)) addresses.emplace_back(line.substr(kProgress.size()));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return addresses;
  }

  std::string text;
  std::vector<std::string> found;
  std::vector<std::string> done;
  std::vector<std::string> results;
  int interruptions = 0;

 protected:
  void write_text(std::string_view t) override { text.append(t); }
};

// The same as the crawl's page test, written out from what it promises: a page suffix
// at the end of the address, or no dot after its last "/".
bool is_page(std::string_view address) {
  if (address.ends_with(".html") || address.ends_with(".htm") || address.ends_with(".php") ||
      address.ends_with('/')) {
    return true;
  }
  const std::size_t slash = address.rfind('/');
  const std::string_view last = slash == address.npos ? address : address.substr(slash + 1);
  return last.find('.') == last.npos;
}

// The crawl as nested steps: a page's links, all of them, in document order, then a step
// for each page among them. Each link resolved afresh against its page.
class Model {
 public:
  Model(const Site& site, const Script& script) : site_(site), script_(script) {}

  struct Stop {};

  std::vector<std::string> requested;
  std::vector<std::string> visited;
  std::vector<std::string> collected;
  std::vector<std::string> found;
  std::vector<std::string> done;
  bool interrupted = false;

  void run() {
    try {
      step(std::string(kStart));
    } catch (const Stop&) {
      interrupted = true;
    }
  }

 private:
  void step(const std::string& address) {
    if (!visited_set_.insert(address).second) return;
    visited.push_back(address);
    const std::size_t number = visited.size();
    if (number == script_.interrupted_step && script_.interrupted_waiting) throw Stop();
    requested.push_back(address);
    if (number == script_.interrupted_step) throw Stop();
    const std::string* body = site_.page(address);
    done.push_back(address + (body ? " ok" : " failed"));
    if (!body) return;
    quorvel::LinkList links;
    quorvel::extract_links(*body, links);
    std::vector<std::string> pages;
    std::string scratch;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const quorvel::CleanLink link = quorvel::clean_link(links[i], scratch);
      if (link.text.size() > quorvel::kMaxAddressBytes) continue;
      std::string resolved = quorvel::resolve_reference(address, link.text);
      if (!link.plain) quorvel::encode_controls(resolved);
      if (resolved.size() > quorvel::kMaxAddressBytes) continue;
      if (quorvel::network_location(resolved) != kSite) continue;
      if (collected_set_.insert(resolved).second) {
        collected.push_back(resolved);
        found.push_back(resolved + " on " + address);
      }
      if (is_page(resolved)) pages.push_back(std::move(resolved));
    }
    for (const std::string& page : pages) step(page);
  }

  const Site& site_;
  const Script& script_;
  std::set<std::string> visited_set_;
  std::set<std::string> collected_set_;
};

void describe(const Site& site, const Script& script) {
  std::fprintf(stderr, "interrupted at step %zu%s; idle bytes:", script.interrupted_step,
               script.interrupted_waiting ? " in wait_turn" : "");
  for (const std::uint8_t b : script.idle) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n");
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if (!site.bodies[i]) continue;
    std::fprintf(stderr, "%.*s:", static_cast<int>(kPages[i].size()), kPages[i].data());
    for (const std::string_view v : site.values[i]) {
      std::string shown;
      for (const char c : v) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
      std::fprintf(stderr, " \"%s\"", shown.c_str());
    }
    std::fprintf(stderr, "\n");
  }
}

// True when the crawl's `what` is the model's; else shows both, from the first
// difference on, and the input.
bool same(const char* what, const std::vector<std::string>& crawl,
          const std::vector<std::string>& model, const Site& site, const Script& script) {
  if (crawl == model) return true;
  const std::size_t first =
      std::mismatch(crawl.begin(), crawl.end(), model.begin(), model.end()).first - crawl.begin();
  std::fprintf(stderr, "\n%s differ from entry %zu on:\n", what, first);
  for (const auto& [name, list] : {std::pair{"crawl", &crawl}, std::pair{"model", &model}}) {
    std::fprintf(stderr, "  %s (%zu):\n", name, list->size());
    for (std::size_t i = first; i < list->size(); ++i) {
      std::fprintf(stderr, "    %s\n", (*list)[i].c_str());
    }
  }
  describe(site, script);
  return false;
}

std::vector<std::string> entries(const quorvel::StringSet& set) {
  return {set.begin(), set.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = split(quorvel::fuzz::as_text(data, size));
  const Script script = read_script(pieces[0]);
  Site site;
  for (std::size_t i = 0; i < kPages.size() && i + 1 < pieces.size(); ++i) {
    read_page(pieces[i + 1], site.bodies[i], site.values[i]);
  }

  quorvel::clear_scan_state();
  ScriptedSource source(site, script);
  EventLog log;
  quorvel::run_http_scan(std::string(kStart), log, source);

  Model model(site, script);
  model.run();

  if (std::getenv("QUORVEL_FUZZ_SHOW_LOG")) {
    describe(site, script);
    std::fprintf(stderr, "%s\n", log.text.c_str());
  }
  FUZZ_REQUIRE(same("requests", source.requested, model.requested, site, script));
  FUZZ_REQUIRE(same("progress lines", log.progress(), model.requested, site, script));
  FUZZ_REQUIRE(same("requests done", log.done, model.done, site, script));
  FUZZ_REQUIRE(same("visited", entries(quorvel::visited), model.visited, site, script));
  FUZZ_REQUIRE(same("collected", entries(quorvel::collected), model.collected, site, script));
  FUZZ_REQUIRE(same("found-on events", log.found, model.found, site, script));
  std::vector<std::string> sorted = model.collected;
  std::sort(sorted.begin(), sorted.end());  // ASCII: code-point order
  FUZZ_REQUIRE(same("result section", log.results, sorted, site, script));
  FUZZ_REQUIRE(log.interruptions == (model.interrupted ? 1 : 0));
  quorvel::clear_scan_state();
  return 0;
}

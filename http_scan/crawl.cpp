#include "http_scan/crawl.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/address.h"
#include "common/result_section.h"
#include "common/scan_state.h"
#include "common/stop_request.h"
#include "common/text.h"
#include "http_scan/decode.h"
#include "http_scan/known_links.h"
#include "http_scan/links.h"

namespace quorvel {

namespace {

constexpr std::string_view kHeader = "开始扫描: ";
constexpr std::string_view kProgress = "[HTTP] 扫描: ";
constexpr std::string_view kError = "   └─ 错误：";
constexpr std::string_view kResultHeading = "=== HTTP 结果 ===";

// The page test: a page suffix at the end of the whole address, or no dot in the text
// after its last "/".
bool looks_like_page(std::string_view address) {
  for (const std::string_view suffix : {".html", ".htm", ".php", "/"}) {
    if (address.ends_with(suffix)) return true;
  }
  const std::size_t slash = address.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? address : address.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

// A crawl step suspended in the middle of its page: the same-site pages it links to,
// in document order, and how far it has got. Every page linked is in the collected
// set, so its entry's number there stands for it, in 4 bytes instead of a string: a
// site whose every page carries a big menu makes the stack thousands of pages deep.
struct SuspendedStep {
  std::vector<std::uint32_t> pages;  // entries of `collected`
  std::size_t next = 0;
};

// The links of a page that come after its first new page. That page's request goes out
// as soon as the link to it is reached; the rest of the links (their tokenizing too,
// when the first new page stood in the first kPrefix bytes) are handled while that
// request waits for the network, and all of them before the next page's links. They
// only add to the collected set and to the page's list of pages, whose first entry is
// already known, so the crawl's order and report are the same as if they were handled
// at once. On Debian's Python documentation (95 KB, about 1,000 links a page), this
// work was half of the crawl's processor time, done while the server idled.
struct UnfinishedPage {
  std::size_t step;       // the page's suspended step
  std::string address;    // the page's address, the base of its links
  std::string_view text;  // the page's text, valid until the next page is decoded
  bool latin1;            // whether `text` is ISO-8859-1
  // Where tokenizing goes on while the crawl's link list holds the links of only the
  // page's beginning.
  std::optional<LinkResume> rest;
  std::size_t next;  // the next link to handle
};

// How much of a page is tokenized before its first new page is looked for: documentation
// sites link the next page in their header, within the first few kilobytes.
constexpr std::size_t kPrefix = 16 * 1024;
// Links handled between two looks at the network while a request waits.
constexpr std::size_t kLinksPerTurn = 64;

class Crawl {
 public:
  Crawl(std::string_view site, OutputLog& log, PageSource& source, StringSet& visited,
        StringSet& collected, StateBudget& budget)
      : site_(site),
        log_(log),
        source_(source),
        visited_(visited),
        collected_(collected),
        budget_(budget) {
    for (const std::string_view address : collected_) {
      visited_entry_.push_back(visited_.contains(address));
    }
    listed_by_.resize(collected_.size());
  }

  // Depth-first pre-order over document order, as nested steps would run, with the
  // suspended steps kept here instead of on the call stack.
  void run(const std::string& start) {
    std::vector<SuspendedStep> steps;
    try {
      crawl(start, steps);
    } catch (const Interrupted&) {
      // The page before the abandoned request came whole: all its links count.
      finish_unfinished(steps);
      throw;
    }
  }

 private:
  void crawl(const std::string& start, std::vector<SuspendedStep>& steps) {
    begin_step(start, steps);
    while (!steps.empty()) {
      if (budget_.spent()) {
        finish_unfinished(steps);
        write_failure(log_, budget_.spent_line());
        return;
      }
      SuspendedStep& top = steps.back();
      if (top.next == top.pages.size()) {
        // A page whose links are not all handled may add pages yet.
        if (unfinished_ && unfinished_->step == steps.size() - 1) {
          finish_unfinished(steps);
        } else {
          steps.pop_back();
        }
        continue;
      }
      const std::string address(collected_[top.pages[top.next++]]);
      budget_.give_back(sizeof(std::uint32_t));
      begin_step(address, steps);  // may grow `steps`; `top` is not used again
    }
  }

  void begin_step(const std::string& address, std::vector<SuspendedStep>& steps) {
    if (!visited_.insert(address)) return;
    if (const std::optional<std::uint32_t> entry = collected_.find(address)) {
      visited_entry_[*entry] = true;
    }
    budget_.take(StateBudget::cost(address));
    const IdleWork idle = [&] { return continue_unfinished(steps, kLinksPerTurn); };
    // A pause between requests comes before the progress line: one interrupted shows
    // no page that was never requested.
    source_.wait_turn(idle);
    log_.append(std::string(kProgress) + mask_password(address) + "\n");
    log_.scroll_to_end();
    log_.before_network_wait();
    FetchResult response = source_.fetch_while(address, idle);
    finish_unfinished(steps);  // the page before, whole, before this one
    if (!response.ok) {
      log_.append(std::string(kError) + response.error + "\n");
      log_.request_done(address, response.error);
      return;
    }
    log_.page_answered(address, response.final_address.empty() ? address : response.final_address,
                       response.last_modified);
    log_.request_done(address, std::nullopt);
    const PageText page = decoder_.decode_page(std::move(response.body), response.content_type);
    const std::string_view text = page.text;
    // The links up to the first new page, from the page's first kPrefix bytes when that
    // holds one: a tag counts only once it is complete, so the links of a prefix are the
    // first links of the whole page.
    bool cut = text.size() > 2 * kPrefix;
    const LinkResume rest =
        extract_links(cut ? text.substr(0, kPrefix) : text, links_, page.latin1);
    // Every page crawled lies on the site, so a link that keeps the page's network
    // location needs no comparing.
    const ReferenceResolver resolver(address);
    known_.enter(resolver);
    const std::size_t step = steps.size();
    std::vector<std::uint32_t> pages;
    std::size_t i = 0;
    while (i < links_.size() && !handle_link(resolver, links_[i], address, step, pages)) ++i;
    if (i == links_.size() && cut) {
      extract_more_links(text, rest, links_, page.latin1);
      cut = false;
      while (i < links_.size() && !handle_link(resolver, links_[i], address, step, pages)) ++i;
    }
    if (pages.empty()) return;  // nothing to follow
    steps.push_back({std::move(pages)});
    if (cut || i + 1 < links_.size()) {
      unfinished_.emplace(UnfinishedPage{step, address, text, page.latin1,
                                         cut ? std::optional(rest) : std::nullopt, i + 1});
    } else {
      drop_overtaken(steps, step);
    }
  }

  // Handles a little of the unfinished page's links; false once none is left.
  bool continue_unfinished(std::vector<SuspendedStep>& steps, std::size_t links) {
    if (!unfinished_) return false;
    UnfinishedPage& page = *unfinished_;
    if (page.rest) {
      extract_more_links(page.text, *page.rest, links_, page.latin1);
      page.rest.reset();
      return true;
    }
    const ReferenceResolver resolver(page.address);
    known_.enter(resolver);
    for (std::size_t n = 0; n < links && page.next < links_.size(); ++n, ++page.next) {
      handle_link(resolver, links_[page.next], page.address, page.step, steps[page.step].pages);
    }
    if (page.next < links_.size()) return true;
    const std::size_t step = page.step;
    unfinished_.reset();
    drop_overtaken(steps, step);
    return false;
  }

  void finish_unfinished(std::vector<SuspendedStep>& steps) {
    while (continue_unfinished(steps, links_.size())) {
    }
  }

  // Once the list of pages of step `step` is complete: the pages that the step below
  // still has to reach and that this step (or one above it) lists again can go from the
  // step below, since they are reached up here first and would be found visited down
  // there; the pages it has reached go too. A site whose every page carries the same
  // big menu then keeps the menu's unvisited pages on the stack about once, instead of
  // once for every page on the stack.
  void drop_overtaken(std::vector<SuspendedStep>& steps, std::size_t step) {
    if (step == 0) return;
    SuspendedStep& below = steps[step - 1];
    std::size_t kept = 0;
    for (std::size_t i = below.next; i < below.pages.size(); ++i) {
      const std::uint32_t page = below.pages[i];
      if (listed_by_[page] < step) below.pages[kept++] = page;
    }
    budget_.give_back((below.pages.size() - below.next - kept) * sizeof(std::uint32_t));
    below.pages.resize(kept);
    below.next = 0;
    if (below.pages.capacity() > 2 * kept + 16) below.pages.shrink_to_fit();
  }

  // One link of the page at `page`: a same-site address goes into the collected set, a
  // page not visited yet at the end of `pages`, the list of step `step`. True in that
  // last case.
  bool handle_link(const ReferenceResolver& resolver, std::string_view value,
                   const std::string& page, std::size_t step, std::vector<std::uint32_t>& pages) {
    if (const std::optional<std::uint32_t> known = known_.find(value)) {
      if (*known == KnownLinks::kSettled || visited_entry_[*known]) return false;
      return list_page(*known, step, pages);
    }
    // Authors often write blanks or line breaks around an address, or break a long
    // one over lines; browsers drop them.
    const CleanLink link = clean_link(value, cleaned_);
    const auto settle = [&] {
      known_.add(value, link.text, KnownLinks::kSettled);
      return false;
    };
    if (link.text.size() > kMaxAddressBytes) return settle();
    const bool kept_location = resolver.resolve(link.text, resolved_);
    if (!link.plain) encode_controls(resolved_);
    // Relative links can lengthen an address page after page ("x/" on every page).
    if (resolved_.size() > kMaxAddressBytes) return settle();
    if (!kept_location && network_location(resolved_) != site_) return settle();
    // Most links of a page are known already (menus, the page itself): those are
    // looked up without copying them.
    const StringSet::Inserted entry = collected_.insert_entry(resolved_);
    if (entry.added) {
      budget_.take(StateBudget::cost(resolved_));
      log_.address_found(resolved_, page);
      visited_entry_.push_back(visited_.contains(resolved_));
      listed_by_.push_back(0);
    }
    // An address visited now stays visited, so it can be dropped already.
    if (!looks_like_page(resolved_) || visited_entry_[entry.index]) return settle();
    known_.add(value, link.text, entry.index);
    return list_page(entry.index, step, pages);
  }

  // Adds the collected page `entry` to `pages`, the list of step `step`; true.
  bool list_page(std::uint32_t entry, std::size_t step, std::vector<std::uint32_t>& pages) {
    budget_.take(sizeof(std::uint32_t));
    pages.push_back(entry);
    listed_by_[entry] = static_cast<std::uint32_t>(step);
    return true;
  }

  std::string_view site_;  // the start address's network location
  OutputLog& log_;
  PageSource& source_;
  StringSet& visited_;
  StringSet& collected_;
  StateBudget& budget_;
  std::optional<UnfinishedPage> unfinished_;
  // For each entry of the collected set, the step that listed it last, and whether it
  // is visited. Four bytes and a bit an address, within what the budget counts for each.
  std::vector<std::uint32_t> listed_by_;
  std::vector<bool> visited_entry_;
  // Reused from page to page: the decoded body, the page's links, what is known of link
  // values, one link cleaned and resolved.
  BodyDecoder decoder_;
  LinkList links_;
  KnownLinks known_;
  std::string cleaned_;
  std::string resolved_;
};

}  // namespace

void scan_http(const std::string& url, std::string_view site, OutputLog& log, PageSource& source,
               StringSet& visited, StringSet& collected, StateBudget& budget) {
  Crawl(site, log, source, visited, collected, budget).run(url);
}

void run_http_scan(const std::string& url, OutputLog& log, PageSource& source,
                   std::size_t max_state_bytes) {
  log.append(std::string(kHeader) + mask_password(url) + "\n\n");
  log.scan_started("http", url);
  const std::string site(network_location(url));
  StateBudget budget(max_state_bytes, &log);
  try {
    scan_http(url, site, log, source, visited, collected, budget);
  } catch (const Interrupted& e) {
    write_interruption(log, e.signal());
  }
  write_result_section(log, kResultHeading, {collected.begin(), collected.end()},
                       [](std::string_view address) { return mask_password(address); });
}

void run_http_scan(const std::string& url, OutputLog& log, const HttpOptions& options,
                   std::size_t max_state_bytes) {
  const auto source = make_http_source(options);
  run_http_scan(url, log, *source, max_state_bytes);
}

}  // namespace quorvel

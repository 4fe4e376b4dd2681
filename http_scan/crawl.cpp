#include "http_scan/crawl.h"

#include <vector>

#include "common/address.h"
#include "common/result_section.h"
#include "common/scan_state.h"
#include "common/text.h"
#include "http_scan/decode.h"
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
// in document order, and how far it has got.
struct SuspendedStep {
  std::vector<std::string> pages;
  std::size_t next = 0;
};

class Crawl {
 public:
  Crawl(std::string_view site, OutputLog& log, PageSource& source, StringSet& visited,
        StringSet& collected, StateBudget& budget)
      : site_(site),
        log_(log),
        source_(source),
        visited_(visited),
        collected_(collected),
        budget_(budget) {}

  // Depth-first pre-order over document order, as nested steps would run, with the
  // suspended steps kept here instead of on the call stack.
  void run(const std::string& start) {
    std::vector<SuspendedStep> steps;
    begin_step(start, steps);
    while (!steps.empty()) {
      if (budget_.spent()) {
        write_failure(log_, budget_.spent_line());
        return;
      }
      SuspendedStep& top = steps.back();
      if (top.next == top.pages.size()) {
        steps.pop_back();
        continue;
      }
      std::string address = std::move(top.pages[top.next++]);
      budget_.give_back(StateBudget::cost(address));
      begin_step(address, steps);  // may grow `steps`; `top` is not used again
    }
  }

 private:
  void begin_step(const std::string& address, std::vector<SuspendedStep>& steps) {
    if (!visited_.insert(address)) return;
    budget_.take(StateBudget::cost(address));
    log_.append(std::string(kProgress) + mask_password(address) + "\n");
    log_.scroll_to_end();
    log_.before_network_wait();
    FetchResult response = source_.fetch(address);
    if (!response.ok) {
      log_.append(std::string(kError) + response.error + "\n");
      log_.request_done(address, response.error);
      return;
    }
    log_.request_done(address, std::nullopt);
    extract_links(decoder_.decode(std::move(response.body), response.content_type), links_);
    SuspendedStep step;
    // Every page crawled lies on the site, so a link that keeps the page's network
    // location needs no comparing.
    const ReferenceResolver resolver(address);
    for (std::size_t i = 0; i < links_.size(); ++i) {
      // Authors often write blanks or line breaks around an address, or break a long
      // one over lines; browsers drop them.
      const CleanLink link = clean_link(links_[i], cleaned_);
      if (link.text.size() > kMaxAddressBytes) continue;
      const bool kept_location = resolver.resolve(link.text, resolved_);
      if (!link.plain) encode_controls(resolved_);
      // Relative links can lengthen an address page after page ("x/" on every page).
      if (resolved_.size() > kMaxAddressBytes) continue;
      if (!kept_location && network_location(resolved_) != site_) continue;
      // Most links of a page are known already (menus, the page itself): those are
      // looked up without copying them.
      if (collected_.insert(resolved_)) {
        budget_.take(StateBudget::cost(resolved_));
        log_.address_found(resolved_, address);
      }
      // An address visited now stays visited, so it can be dropped already.
      if (looks_like_page(resolved_) && !visited_.contains(resolved_)) {
        budget_.take(StateBudget::cost(resolved_));
        step.pages.push_back(resolved_);
      }
    }
    if (!step.pages.empty()) steps.push_back(std::move(step));
  }

  std::string_view site_;  // the start address's network location
  OutputLog& log_;
  PageSource& source_;
  StringSet& visited_;
  StringSet& collected_;
  StateBudget& budget_;
  // Reused from page to page: the decoded body, the page's links, one link cleaned and
  // resolved.
  BodyDecoder decoder_;
  LinkList links_;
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
  StateBudget budget(max_state_bytes);
  scan_http(url, site, log, source, visited, collected, budget);
  write_result_section(log, kResultHeading, {collected.begin(), collected.end()},
                       [](std::string_view address) { return mask_password(address); });
}

void run_http_scan(const std::string& url, OutputLog& log, const HttpOptions& options,
                   std::size_t max_state_bytes) {
  const auto source = make_http_source(options);
  run_http_scan(url, log, *source, max_state_bytes);
}

}  // namespace quorvel

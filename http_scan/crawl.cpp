#include "http_scan/crawl.h"

#include <algorithm>
#include <vector>

#include "common/address.h"
#include "common/scan_state.h"
#include "http_scan/decode.h"
#include "http_scan/links.h"

namespace quorvel {

namespace {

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
  Crawl(std::string_view domain, OutputLog& box, PageSource& source)
      : domain_(domain), box_(box), source_(source) {}

  // Depth-first pre-order over document order, as nested steps would run, with the
  // suspended steps kept here instead of on the call stack.
  void run(const std::string& start) {
    std::vector<SuspendedStep> steps;
    begin_step(start, steps);
    while (!steps.empty()) {
      SuspendedStep& top = steps.back();
      if (top.next == top.pages.size()) {
        steps.pop_back();
        continue;
      }
      std::string address = std::move(top.pages[top.next++]);
      begin_step(address, steps);  // may grow `steps`; `top` is not used again
    }
  }

 private:
  void begin_step(const std::string& address, std::vector<SuspendedStep>& steps) {
    if (!visited.insert(address).second) return;
    box_.append("[HTTP] 扫描: " + mask_password(address) + "\n");
    box_.scroll_to_end();
    FetchResult response = source_.fetch(address);
    if (!response.ok) {
      box_.append("   └─ 错误：" + response.error + "\n");
      return;
    }
    const std::string text = decode_body(std::move(response.body), response.content_type);
    extract_links(text, links_);
    SuspendedStep step;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      std::string full_url = resolve_reference(address, links_[i]);
      if (network_location(full_url) != domain_) continue;
      const bool follow = looks_like_page(full_url);
      collected.insert(full_url);
      // An address visited now stays visited, so it can be dropped already.
      if (follow && !visited.contains(full_url)) step.pages.push_back(std::move(full_url));
    }
    if (!step.pages.empty()) steps.push_back(std::move(step));
  }

  std::string_view domain_;
  OutputLog& box_;
  PageSource& source_;
  LinkList links_;  // reused from page to page
};

}  // namespace

void scan_http(const std::string& url, std::string_view domain, OutputLog& box,
               PageSource& source) {
  Crawl(domain, box, source).run(url);
}

void run_http_scan(const std::string& url, OutputLog& box, PageSource& source) {
  box.append("开始扫描: " + mask_password(url) + "\n\n");
  const std::string domain(network_location(url));
  scan_http(url, domain, box, source);

  box.append("\n=== HTTP 结果 ===\n");
  std::vector<const std::string*> sorted;
  sorted.reserve(collected.size());
  for (const std::string& address : collected) sorted.push_back(&address);
  // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* address : sorted) box.append(mask_password(*address) + "\n");
  box.append("\n总计 " + std::to_string(collected.size()) + " 项\n");
}

void run_http_scan(const std::string& url, OutputLog& box, const HttpOptions& options) {
  const auto source = make_http_source(options);
  run_http_scan(url, box, *source);
}

}  // namespace quorvel

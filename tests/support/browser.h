#pragma once

#include <string>
#include <vector>

namespace quorvel::test {

// What a report page did in headless Chromium (tools/report_page.py).
struct PageVisit {
  std::vector<std::string> steps;     // each step's value: a string as it is, else JSON
  std::vector<std::string> problems;  // script errors, console errors, refusals by its CSP
  std::vector<std::string> requests;  // the address of every request the page made
};

// Why the browser tests cannot run here, or "" when Chromium is installed. Without it
// a test skips, but not in CI (where the variable CI is set): there the test fails,
// since scripts/install-deps.sh test installs Chromium.
std::string browser_missing();

// Opens the HTML file at `path` in headless Chromium, waits until it has drawn its tree,
// then evaluates each step, a JavaScript expression, in the page in turn (a promise is
// awaited; `until(() => condition)` waits for a condition). A page that cannot be opened
// or a step that throws fails the test and gives no steps.
PageVisit visit_page(const std::string& path, const std::vector<std::string>& steps);

}  // namespace quorvel::test

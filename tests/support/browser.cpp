/*
 * Runs the page script as a child process with the steps as arguments, and cuts its NUL-separated
 * output into a PageVisit.
 */
#include "support/browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/run_process.h"

namespace quorvel::test {

namespace {

// Empty parts between separators are kept, but an empty one at the end is not: with the separator
// a comma, "a,," gives "a" and "", and "" gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string browser_missing() {
  if (::access("/usr/bin/chromium", X_OK) == 0) return {};
  const std::string why =
      "Chromium is not installed (/usr/bin/chromium): scripts/install-deps.sh test installs it";
  if (std::getenv("CI")) ADD_FAILURE() << why;
  return why;
}

PageVisit visit_page(const std::string& path, const std::vector<std::string>& steps) {
  std::vector<std::string> argv{"/usr/bin/python3", QUORVEL_REPORT_PAGE, "--nul", path};
  argv.insert(argv.end(), steps.begin(), steps.end());
  const ProcessResult run = run_process(argv, std::chrono::seconds(180));
  PageVisit visit;
  if (run.exit_code != 0) {
    ADD_FAILURE() << "report_page.py ended with " << run.exit_code << ": " << run.err;
    return visit;
  }
  std::vector<std::string> values = split(run.out, '\0');
  // Two values follow those of the steps, the problems and the requests, so three steps must give
  // five values.
  if (values.size() != steps.size() + 2) {
    ADD_FAILURE() << "report_page.py gave " << values.size() << " values for " << steps.size()
                  << " steps";
    return visit;
  }
  // Taken off from the back, requests first, so that what is left is the steps' values in order.
  visit.requests = split(values.back(), '\n');
  values.pop_back();
  visit.problems = split(values.back(), '\n');
  values.pop_back();
  visit.steps = std::move(values);
  return visit;
}

}  // namespace quorvel::test

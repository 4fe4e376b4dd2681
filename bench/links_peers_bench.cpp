// Link extraction beside two other HTML parsers, on the same corpus in the same run:
// ours (extract_links), libxml2's HTML parser driven by SAX (a startElement handler and
// nothing else) and gumbo (the whole tree, then a walk over it). Each takes, from every
// start tag a, link, script and img, its href, else its src, and copies the value into
// one reused buffer, as ours does. The three alternate, round after round; each
// measurement repeats whole passes over the corpus for at least a quarter of a second.
//
//   links_peers_bench [ROUNDS]        (default 5)
//
// Prints one line per measurement, then "result NAME BYTES_PER_SECOND LINKS" for each
// parser: the median throughput and the links that one pass found.
#include <gumbo.h>
#include <libxml/HTMLparser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "http_scan/links.h"

namespace {

using quorvel::bench::Corpus;

// What a peer keeps of a page: the link values back to back, and their number.
struct Collected {
  std::string text;
  std::size_t links = 0;
  void clear() {
    text.clear();
    links = 0;
  }
  void add(std::string_view value) {
    text.append(value);
    ++links;
  }
};

bool is_link_tag(std::string_view name) {
  return name == "a" || name == "link" || name == "script" || name == "img";
}

std::size_t ours_pass(const Corpus& corpus) {
  quorvel::LinkList links;  // reused from page to page, as the crawl does
  std::size_t count = 0;
  for (const std::string& page : corpus.pages) {
    quorvel::extract_links(page, links);
    count += links.size();
  }
  return count;
}

// libxml2 lowercases the names of tags and attributes in HTML, and hands the attributes
// over as a null-terminated array of name/value pairs, values already decoded.
void libxml2_start_element(void* user, const xmlChar* name, const xmlChar** attributes) {
  if (!attributes || !is_link_tag(reinterpret_cast<const char*>(name))) return;
  const xmlChar* src = nullptr;
  for (const xmlChar** a = attributes; a[0]; a += 2) {
    const std::string_view attribute = reinterpret_cast<const char*>(a[0]);
    const char* value = a[1] ? reinterpret_cast<const char*>(a[1]) : "";
    if (attribute == "href") {
      static_cast<Collected*>(user)->add(value);
      return;
    }
    if (attribute == "src" && !src) src = reinterpret_cast<const xmlChar*>(value);
  }
  if (src) static_cast<Collected*>(user)->add(reinterpret_cast<const char*>(src));
}

std::size_t libxml2_pass(const Corpus& corpus) {
  htmlSAXHandler sax{};
  sax.startElement = &libxml2_start_element;
  Collected collected;
  std::size_t count = 0;
  for (const std::string& page : corpus.pages) {
    collected.clear();
    htmlParserCtxtPtr context =
        htmlCreatePushParserCtxt(&sax, &collected, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    htmlCtxtUseOptions(context, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    htmlParseChunk(context, page.data(), static_cast<int>(page.size()), 1);
    htmlFreeParserCtxt(context);
    count += collected.links;
  }
  return count;
}

void gumbo_collect(const GumboNode* root, Collected& collected,
                   std::vector<const GumboNode*>& stack) {
  stack.assign(1, root);
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    const GumboTag tag = element.tag;
    if (tag == GUMBO_TAG_A || tag == GUMBO_TAG_LINK || tag == GUMBO_TAG_SCRIPT ||
        tag == GUMBO_TAG_IMG) {
      const GumboAttribute* value = gumbo_get_attribute(&element.attributes, "href");
      if (!value) value = gumbo_get_attribute(&element.attributes, "src");
      if (value) collected.add(value->value);
    }
    // Children in reverse, so that they come off the stack in document order.
    for (unsigned i = element.children.length; i-- > 0;) {
      stack.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
  }
}

std::size_t gumbo_pass(const Corpus& corpus) {
  Collected collected;
  std::vector<const GumboNode*> stack;
  std::size_t count = 0;
  for (const std::string& page : corpus.pages) {
    collected.clear();
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    gumbo_collect(output->root, collected, stack);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    count += collected.links;
  }
  return count;
}

struct Parser {
  const char* name;
  std::size_t (*pass)(const Corpus&);
  std::vector<double> bytes_per_second;
  std::size_t links = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Corpus corpus = quorvel::bench::load_corpus();
  if (corpus.pages.empty()) {
    std::fprintf(stderr, "%s\n", quorvel::bench::missing_corpus_message(corpus).c_str());
    return 1;
  }
  std::printf("corpus: %zu pages, %zu bytes\n", corpus.pages.size(), corpus.bytes);
  std::vector<Parser> parsers{
      {"ours", &ours_pass, {}}, {"libxml2", &libxml2_pass, {}}, {"gumbo", &gumbo_pass, {}}};
  for (int round = 1; round <= rounds; ++round) {
    for (Parser& parser : parsers) {
      using Clock = std::chrono::steady_clock;
      const auto start = Clock::now();
      double seconds = 0;
      int passes = 0;
      do {
        parser.links = parser.pass(corpus);
        ++passes;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
      } while (seconds < 0.25);
      const double rate = static_cast<double>(corpus.bytes) * passes / seconds;
      parser.bytes_per_second.push_back(rate);
      std::printf("round %d %-8s %2d passes %.3f s %8.3f GB/s %zu links\n", round, parser.name,
                  passes, seconds, rate / 1e9, parser.links);
      std::fflush(stdout);
    }
  }
  for (const Parser& parser : parsers) {
    std::printf("result %s %.0f %zu\n", parser.name, median(parser.bytes_per_second), parser.links);
  }
  xmlCleanupParser();
  return 0;
}

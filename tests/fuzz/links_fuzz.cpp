// The link tokenizer on any bytes. Besides not crashing, the values must be what the
// markup can give: nothing without a complete tag, text of the page itself where no
// reference, NUL or CR needs decoding, no NUL ever, valid UTF-8 out of valid UTF-8, the
// same values whether or not more of the page has arrived after a tag, the same from
// Latin-1 bytes as from their UTF-8 form, and from each value an address free of control
// characters.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/text.h"
#include "common/utf8.h"
#include "http_scan/links.h"
#include "tests/fuzz/check.h"

namespace {

using quorvel::LinkList;

std::vector<std::string> values_of(const LinkList& list) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < list.size(); ++i) values.emplace_back(list[i]);
  return values;
}

// Extracted from a copy of its own size, so that reading past the end of `html` is
// caught even when `html` is part of a longer buffer.
std::vector<std::string> extract(std::string_view html) {
  const std::vector<char> copy(html.begin(), html.end());
  LinkList list;
  quorvel::extract_links(std::string_view(copy.data(), copy.size()), list);
  return values_of(list);
}

bool is_prefix(const std::vector<std::string>& front, const std::vector<std::string>& whole) {
  return front.size() <= whole.size() && std::equal(front.begin(), front.end(), whole.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = quorvel::fuzz::as_text(data, size);

  // A list reused from earlier inputs, as the crawl reuses one, must hold exactly what a
  // fresh one does.
  static LinkList reused;
  quorvel::extract_links(html, reused);
  const std::vector<std::string> values = values_of(reused);
  FUZZ_REQUIRE(values == extract(html));

  // Every value comes from a start tag, which needs a "<" and a ">".
  if (html.find('<') == std::string_view::npos || html.find('>') == std::string_view::npos) {
    FUZZ_REQUIRE(values.empty());
  }
  FUZZ_REQUIRE(values.size() <=
               static_cast<std::size_t>(std::count(html.begin(), html.end(), '<')));

  // The address each value stands for is what the log shows and the crawl stores: one
  // line, no control character in it.
  static const quorvel::ReferenceResolver page("https://site.example/docs/page");
  std::string scratch, address;
  for (const std::string& value : values) {
    const quorvel::CleanLink link = quorvel::clean_link(value, scratch);
    page.resolve(link.text, address);
    if (link.plain) FUZZ_REQUIRE(quorvel::is_printable_ascii(address));
    quorvel::encode_controls(address);
    FUZZ_REQUIRE(quorvel::fuzz::free_of_controls(address));
    FUZZ_REQUIRE(address.find('\n') == std::string::npos);
  }

  const bool needs_decoding = html.find_first_of(std::string_view("&\r\0", 3)) != html.npos;
  const bool valid_utf8 = quorvel::utf8::is_valid(html);
  for (const std::string& value : values) {
    if (!needs_decoding) FUZZ_REQUIRE(html.find(value) != std::string_view::npos);
    // NUL becomes U+FFFD, and so does "&#0;"; a CR comes only from "&#13;" and its kin.
    FUZZ_REQUIRE(value.find('\0') == std::string::npos);
    if (value.find('\r') != std::string::npos) FUZZ_REQUIRE(html.find("&#") != html.npos);
    if (valid_utf8) FUZZ_REQUIRE(quorvel::utf8::is_valid(value));
  }

  // Read as Latin-1, the bytes give what their UTF-8 form gives.
  std::string widened;
  quorvel::utf8::assign_widened(html, widened);
  LinkList from_latin1;
  quorvel::extract_links(html, from_latin1, /*latin1=*/true);
  FUZZ_REQUIRE(values_of(from_latin1) == extract(widened));

  // A tag is judged only once it is complete, so a page cut short gives a prefix of the
  // whole page's values: at a third, at half, and just before the last ">".
  // The crawl relies on this at a fixed length; the input's first byte picks one more cut.
  const std::size_t last = html.rfind('>');
  const std::size_t chosen = size == 0 ? 0 : data[0] * size / 256;
  // And the crawl goes on from where such a cut stopped, without tokenizing the
  // beginning again: that must give all the values.
  for (const std::size_t cut : {size / 3, size / 2, chosen, last == html.npos ? size : last}) {
    FUZZ_REQUIRE(is_prefix(extract(html.substr(0, cut)), values));
    LinkList list;
    const quorvel::LinkResume resume = quorvel::extract_links(html.substr(0, cut), list);
    quorvel::extract_more_links(html, resume, list);
    FUZZ_REQUIRE(values_of(list) == values);
  }
  return 0;
}

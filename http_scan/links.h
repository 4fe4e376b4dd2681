#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The link values of one page: for every start tag named a, script, link or img, in
// text order, its "href" attribute, else its "src" attribute (tags with neither are
// left out). Values are stored back to back in one buffer so that extracting a page
// allocates nothing once the buffers have grown.
class LinkList {
 public:
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(text_).substr(spans_[i].offset, spans_[i].length);
  }
  // Keeps the first `count` values.
  void truncate(std::size_t count) {
    if (count >= spans_.size()) return;
    text_.resize(spans_[count].offset);
    spans_.resize(count);
  }
  void add(std::string_view value) {
    spans_.push_back(
        {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.size())});
    text_.append(value);
  }

 private:
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// Where an extraction from the beginning of a page can go on once more of the page is
// there: a place where the tokenizer is between tags, and how many values come before it.
struct LinkResume {
  std::size_t offset = 0;
  std::size_t values = 0;
};

// Tokenizes UTF-8 HTML and fills `out` (cleared first) with its link values,
// character references decoded. Accepts any text. With `latin1`, the HTML is
// ISO-8859-1 and the values come out as the same page widened to UTF-8 gives them.
LinkResume extract_links(std::string_view html, LinkList& out, bool latin1 = false);

// Makes `out`, filled by extract_links from a beginning of `html` that returned
// `resume`, hold the values of the whole of `html`, without tokenizing that beginning
// again.
void extract_more_links(std::string_view html, LinkResume resume, LinkList& out,
                        bool latin1 = false);

}  // namespace quorvel

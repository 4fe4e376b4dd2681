// A tokenizer that follows the HTML tokenizer's states only as far as link values need.
// Text, comments and the tags of other names are skipped by searching for the byte that
// ends them (memchr); only start tags named a, img, link and script have their href and
// src values decoded, and that work happens when the tag is known to be complete.
//
// Each state is one function that takes the read position and returns the next one.
// Inside a tag a null return means that the input ended within it, in which case the
// tag yields nothing.

#include "http_scan/links.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.h"
#include "common/utf8.h"

namespace quorvel {
namespace {

struct NamedReference {
  std::string_view name;        // without the "&"; legacy names lack the ";"
  std::string_view characters;  // UTF-8
};

constexpr NamedReference kNamedReferences[] = {
#include "http_scan/named_references.inc"
};

constexpr std::size_t longest_reference_name() {
  std::size_t longest = 0;
  for (const NamedReference& r : kNamedReferences) longest = std::max(longest, r.name.size());
  return longest;
}
constexpr std::size_t kLongestReferenceName = longest_reference_name();

// Character classes, one bit each, looked up by byte.
enum : std::uint8_t {
  kSpace = 1,                // tab, LF, FF, CR (which input preprocessing makes LF), space
  kTagNameEnd = 2,           // space, "/", ">"
  kAttributeNameEnd = 4,     // space, "/", ">", "="
  kUnquotedValueEnd = 8,     // space, ">"
  kAlphanumeric = 16,        // ASCII letters and digits
  kValueNeedsDecoding = 32,  // "&", NUL, CR
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned char c : std::string_view("\t\n\f\r ")) {
    classes[c] |= kSpace | kTagNameEnd | kAttributeNameEnd | kUnquotedValueEnd;
  }
  classes['/'] |= kTagNameEnd | kAttributeNameEnd;
  classes['>'] |= kTagNameEnd | kAttributeNameEnd | kUnquotedValueEnd;
  classes['='] |= kAttributeNameEnd;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kAlphanumeric;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kAlphanumeric;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kAlphanumeric;
  classes['&'] |= kValueNeedsDecoding;
  classes['\0'] |= kValueNeedsDecoding;
  classes['\r'] |= kValueNeedsDecoding;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

bool is(char c, std::uint8_t classes) {
  return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// Compares with a lower-case ASCII word; OR-ing 0x20 maps exactly the upper-case form of
// a letter onto it, and nothing else.
bool equals_lower(const char* text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if ((text[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// ---- Character references in attribute values -------------------------------------

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What numeric references to 0x80..0x9F stand for (windows-1252); 0 keeps the code.
constexpr char16_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const NamedReference* find_named_reference(std::string_view name) {
  const NamedReference* end = std::end(kNamedReferences);
  const NamedReference* found =
      std::lower_bound(std::begin(kNamedReferences), end, name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return found != end && found->name == name ? found : nullptr;
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  const unsigned char lower = static_cast<unsigned char>(c) | 0x20;
  if (hex && lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// `i` is at the "#" after "&". Returns the position after the reference; without digits
// nothing is consumed and the "&" stays as written.
std::size_t numeric_reference(std::string_view value, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  const bool hex = j < value.size() && (value[j] | 0x20) == 'x';
  if (hex) ++j;
  const std::size_t digits = j;
  char32_t code = 0;
  for (int d; j < value.size() && (d = digit_value(value[j], hex)) >= 0; ++j) {
    // Saturate just past the last code point, so long digit runs cannot overflow.
    code = std::min<char32_t>(code * (hex ? 16 : 10) + d, 0x110000);
  }
  if (j == digits) {
    out += '&';
    return i;
  }
  if (j < value.size() && value[j] == ';') ++j;
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    out += kReplacementCharacter;
  } else if (code >= 0x80 && code <= 0x9F && kC1Replacements[code - 0x80] != 0) {
    append_utf8(kC1Replacements[code - 0x80], out);
  } else {
    append_utf8(code, out);
  }
  return j;
}

// `i` is at the letter or digit after "&". The longest name in the table that the text
// starts with counts. Names are letters and digits with at most a final ";", so that
// name is either the whole run of letters and digits plus ";" or a name without ";".
// Without ";" the reference stays as written when "=" or a letter or digit follows
// (in an attribute value, "?a=1&copy=2" is a query, not a copyright sign).
std::size_t named_reference(std::string_view value, std::size_t i, std::string& out) {
  std::size_t j = i;
  while (j < value.size() && j - i < kLongestReferenceName && is(value[j], kAlphanumeric)) ++j;
  if (j - i < kLongestReferenceName) {
    const bool semicolon = j < value.size() && value[j] == ';';
    if (semicolon) {
      if (const NamedReference* r = find_named_reference(value.substr(i, j + 1 - i))) {
        out += r->characters;
        return j + 1;
      }
    }
    const bool equals_follows = j < value.size() && value[j] == '=';
    if (!equals_follows) {
      if (const NamedReference* r = find_named_reference(value.substr(i, j - i))) {
        out += r->characters;
        return j;
      }
    }
  }
  out += '&';
  return i;
}

// Decodes a whole attribute value. The value's end was found first; no reference can
// reach past it, since references consist of letters, digits, "#" and ";".
void decode_attribute_value(std::string_view value, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t plain = i;
    while (plain < value.size() && !is(value[plain], kValueNeedsDecoding)) ++plain;
    out.append(value, i, plain - i);
    i = plain;
    if (i == value.size()) break;
    const char c = value[i++];
    if (c == '&') {
      if (i < value.size() && value[i] == '#') {
        i = numeric_reference(value, i, out);
      } else if (i < value.size() && is(value[i], kAlphanumeric)) {
        i = named_reference(value, i, out);
      } else {
        out += '&';
      }
    } else if (c == '\r') {  // CR LF and a lone CR both become LF
      out += '\n';
      if (i < value.size() && value[i] == '\n') ++i;
    } else {  // NUL
      out += kReplacementCharacter;
    }
  }
}

// ---- The tokenizer ------------------------------------------------------------------

enum class TagKind { other, link, script, style };

TagKind classify_start_tag(const char* name, std::size_t length) {
  switch (length) {
    case 1:
      return (name[0] | 0x20) == 'a' ? TagKind::link : TagKind::other;
    case 3:
      return equals_lower(name, "img") ? TagKind::link : TagKind::other;
    case 4:
      return equals_lower(name, "link") ? TagKind::link : TagKind::other;
    case 5:
      return equals_lower(name, "style") ? TagKind::style : TagKind::other;
    case 6:
      return equals_lower(name, "script") ? TagKind::script : TagKind::other;
    default:
      return TagKind::other;
  }
}

// The href and src values of one start tag, as raw text of the input. A later attribute
// of the same name replaces an earlier one.
struct LinkAttributes {
  const char* href = nullptr;
  const char* href_end = nullptr;
  const char* src = nullptr;
  const char* src_end = nullptr;

  void note(const char* name, const char* name_end, const char* value, const char* value_end) {
    const std::size_t length = name_end - name;
    if (length == 4 && equals_lower(name, "href")) {
      href = value;
      href_end = value_end;
    } else if (length == 3 && equals_lower(name, "src")) {
      src = value;
      src_end = value_end;
    }
  }
};

class Tokenizer {
 public:
  // `last` is the input's last ">". No tag can be complete after it, so the tokenizer
  // stops there; and since every loop over a name or an unquoted value stops at ">" at
  // the latest, those loops need no check for the end of the input.
  Tokenizer(const char* last, const char* end, bool latin1, LinkList& out)
      : last_(last), end_(end), latin1_(latin1), out_(out) {}

  // Returns where the last step began: every step before it ended inside the input and
  // read no further than its end, so the same steps begin the tokenizing of any longer
  // input that begins with this one.
  LinkResume run(const char* begin, const char* p) {
    LinkResume resume{static_cast<std::size_t>(p - begin), out_.size()};
    while (p < last_) {
      resume = {static_cast<std::size_t>(p - begin), out_.size()};
      p = data(p);
    }
    return resume;
  }

 private:
  static const char* find(const char* p, const char* stop, char c) {
    return static_cast<const char*>(std::memchr(p, c, stop - p));
  }
  static const char* skip_spaces(const char* p) {
    while (is(*p, kSpace)) ++p;
    return p;
  }

  // Text up to the next "<" and what follows it. Most text between tags is a few bytes
  // long or empty, so those are looked at before calling memchr.
  const char* data(const char* p) {
    const char* less_than = nullptr;
    if (last_ - p >= 4) {
      for (int i = 0; i < 4 && !less_than; ++i) {
        if (p[i] == '<') less_than = p + i;
      }
    }
    if (!less_than) less_than = find(p, last_, '<');
    // One call for every tag, so that the compiler can put the tag states in line.
    return less_than ? tag_open(less_than + 1) : last_;
  }

  // After "<". Anything but a letter, "!", "/" or "?" leaves the "<" as text.
  const char* tag_open(const char* p) {
    if (is_ascii_alpha(*p)) return start_tag(p);
    switch (*p) {
      case '/':
        return end_tag_open(p + 1);
      case '!':
        return markup_declaration_open(p + 1);
      case '?':
        return bogus_comment(p);
      default:
        return p;
    }
  }

  // After "</": a letter starts an end tag, "</>" is dropped, anything else is a bogus
  // comment.
  const char* end_tag_open(const char* p) const {
    if (is_ascii_alpha(*p)) return after_tag(before_attribute_name<false>(tag_name(p), nullptr));
    if (*p == '>') return p + 1;
    return bogus_comment(p);
  }

  // After "<!". DOCTYPE ends at the first ">" as a bogus comment does, even inside its
  // quoted identifiers, and so does "<![CDATA[" outside svg and math (which this
  // tokenizer does not track).
  const char* markup_declaration_open(const char* p) const {
    if (p[0] == '-' && p[1] == '-') return comment_start(p + 2);
    return bogus_comment(p);
  }

  const char* bogus_comment(const char* p) const { return find(p, last_ + 1, '>') + 1; }

  // After "<!--": "<!-->" and "<!--->" end at once.
  const char* comment_start(const char* p) const {
    if (p[0] == '>') return p + 1;
    if (p[0] == '-' && p[1] == '>') return p + 2;
    return comment(p);
  }

  // The comment ends at "--" followed by any further "-" and then ">" or "!>".
  const char* comment(const char* p) const {
    for (;;) {
      const char* dash = find(p, last_, '-');
      if (!dash) return last_;
      p = dash + 1;
      if (*p != '-') continue;
      // Comment end state: after "--".
      ++p;
      while (*p == '-') ++p;
      if (*p == '>') return p + 1;
      if (*p == '!' && p[1] == '>') return p + 2;
    }
  }

  // Returns the end of the tag name; the name is everything up to white space, "/" or
  // ">", so "<a-b>" and "<a\0>" do not name "a".
  static const char* tag_name(const char* p) {
    while (!is(*p, kTagNameEnd)) ++p;
    return p;
  }

  const char* start_tag(const char* p) {
    const char* name_end = tag_name(p);
    const TagKind kind = classify_start_tag(p, name_end - p);
    if (kind == TagKind::other) return after_tag(before_attribute_name<false>(name_end, nullptr));
    if (kind == TagKind::style) {
      const char* q = before_attribute_name<false>(name_end, nullptr);
      return q ? raw_text(q, "style") : last_;
    }
    LinkAttributes attributes;
    const char* q = before_attribute_name<true>(name_end, &attributes);
    if (!q) return last_;  // a tag cut off by the end of the input yields nothing
    if (attributes.href) {
      emit(attributes.href, attributes.href_end);
    } else if (attributes.src) {
      emit(attributes.src, attributes.src_end);
    }
    return kind == TagKind::script ? raw_text(q, "script") : q;
  }

  // The attributes of a tag up to its ">": returns the position after it, or null when
  // the input ends first. With kRecord the href and src values are noted in `found`;
  // otherwise values are only skipped, which for quoted values is one memchr.
  template <bool kRecord>
  const char* before_attribute_name(const char* p, LinkAttributes* found) const {
    for (;;) {
      p = skip_spaces(p);
      if (*p == '>') return p + 1;
      if (*p == '/') {  // self-closing start tag state
        ++p;
        if (*p == '>') return p + 1;
        continue;
      }
      // Attribute name state. The first character belongs to the name even when it is
      // "=" (so "<a =x>" has an attribute named "=x").
      const char* name = p;
      do ++p;
      while (!is(*p, kAttributeNameEnd));
      const char* name_end = p;
      // After attribute name state.
      p = skip_spaces(p);
      if (*p != '=') {
        if constexpr (kRecord) found->note(name, name_end, name_end, name_end);
        continue;
      }
      // Before attribute value state.
      p = skip_spaces(p + 1);
      const char* value;
      const char* value_end;
      if (*p == '"' || *p == '\'') {
        value = p + 1;
        value_end = find(value, end_, *p);
        // Past the last ">" the tag can no longer end.
        if (!value_end || value_end >= last_) return nullptr;
        p = value_end + 1;
      } else if (*p == '>') {  // "<a href=>": an empty value
        if constexpr (kRecord) found->note(name, name_end, p, p);
        return p + 1;
      } else {
        value = p;
        while (!is(*p, kUnquotedValueEnd)) ++p;
        value_end = p;
      }
      if constexpr (kRecord) found->note(name, name_end, value, value_end);
    }
  }

  // The content of script and style: nothing is a tag until "</" and the element's name
  // in any letter case, followed by white space, "/" or ">". The script data escape
  // states are left out on purpose: they change where a script ends only when it holds
  // "<!--" followed by "<script", which real pages hardly do. Elements such as textarea
  // and title keep their markup here, unlike in a browser.
  const char* raw_text(const char* p, std::string_view name) const {
    while (p < last_) {
      const char* less_than = find(p, last_, '<');
      if (!less_than) break;
      p = less_than + 1;
      if (static_cast<std::size_t>(last_ - p) > name.size() && *p == '/' &&
          equals_lower(p + 1, name) && is(p[1 + name.size()], kTagNameEnd)) {
        return after_tag(before_attribute_name<false>(p + 1 + name.size(), nullptr));
      }
    }
    return last_;
  }

  // Where the data state goes on after a tag; after a cut-off tag nothing is left.
  const char* after_tag(const char* p) const { return p ? p : last_; }

  void emit(const char* value, const char* value_end) {
    std::string_view raw(value, value_end - value);
    if (latin1_ && !utf8::is_ascii(raw)) {
      utf8::assign_widened(raw, widened_);
      raw = widened_;
    }
    const std::size_t n = raw.size();
    if (!std::memchr(raw.data(), '&', n) && !std::memchr(raw.data(), '\r', n) &&
        !std::memchr(raw.data(), '\0', n)) {
      out_.add(raw);
      return;
    }
    decode_attribute_value(raw, decoded_);
    out_.add(decoded_);
  }

  const char* last_;
  const char* end_;
  bool latin1_;  // the input is ISO-8859-1: values are widened to UTF-8 first
  LinkList& out_;
  std::string widened_;  // reused for every Latin-1 value beyond ASCII
  std::string decoded_;  // reused for every value that holds a reference, NUL or CR
};

LinkResume tokenize(std::string_view html, LinkResume from, LinkList& out, bool latin1) {
  out.truncate(from.values);
  const std::size_t last = html.rfind('>');
  // Without a ">" (after the place to go on from) no tag can be complete.
  if (last == std::string_view::npos || last < from.offset) return from;
  const char* begin = html.data();
  return Tokenizer(begin + last, begin + html.size(), latin1, out).run(begin, begin + from.offset);
}

}  // namespace

LinkResume extract_links(std::string_view html, LinkList& out, bool latin1) {
  return tokenize(html, {}, out, latin1);  // truncating to no value clears the list
}

void extract_more_links(std::string_view html, LinkResume resume, LinkList& out, bool latin1) {
  tokenize(html, resume, out, latin1);
}

}  // namespace quorvel

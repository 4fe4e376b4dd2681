/*
 * Checks the text helpers against inputs with known results: trimming, field splitting, matching
 * without regard to ASCII case, Unicode case mapping and the replacement of unprintable
 * characters. Many cases sit just beside a boundary, pairing a character that must change with a
 * neighbour that must not. Escapes and raw bytes spell out the UTF-8 where the exact bytes matter.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(Trim, RemovesExactlyTheTwentyNineWhiteSpaceCharactersAtBothEnds) {
  // "\x1f" and "a" are separate literals because a hex escape takes every hex digit after it:
  // "\x1fa" would be one escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\x1c\x1d\x1e\x1f"
       "a"
       "\x1f",
       "a"},
      {"\u3000\u3000example.org\u3000", "example.org"},
      {"\u0085\u00a0\u1680x\u2000\u2005\u200a", "x"},
      {"\u2028\u2029\u202f\u205fy\u205f", "y"},
      {" a b ", "a b"},                    // inside stays
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero width space is not white space
      {"\ufeffz", "\ufeffz"},              // neither is the byte order mark
      {"\x01z\x7f", "\x01z\x7f"},          // nor other controls
      {"\u2014", "\u2014"},                // a dash shares lead bytes with U+2000..
      {"\xe2\x80", "\xe2\x80"},            // cut-off sequence: left alone
      {"a\xc2", "a\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(SplitFields, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  // Empty or blank text gives no fields at all, not one empty field.
  EXPECT_EQ(split_fields(""), V{});
  EXPECT_EQ(split_fields(" \t "), V{});
  EXPECT_EQ(split_fields("drwxr-xr-x  2 ftp ftp  4096 Jan 1 docs"),
            (V{"drwxr-xr-x", "2", "ftp", "ftp", "4096", "Jan", "1", "docs"}));
  EXPECT_EQ(split_fields(" a\u3000b\u00a0\u00a0c "), (V{"a", "b", "c"}));
  EXPECT_EQ(split_fields("\u6587\u4ef6 x"), (V{"\u6587\u4ef6", "x"}));
}

TEST(AsciiHelpers, FoldOnlyAsciiLettersAndTrimOnlyTheGivenSet) {
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-TYPE", "content-type"));
  // These two differ only by 0x20 in the last byte, as do "[" (0x5b) and "{" (0x7b), so a fold
  // that just flips that bit would wrongly match both pairs.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));  // Ä is no ASCII letter
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));                // nor is "[" a letter
  EXPECT_TRUE(starts_with_ignoring_ascii_case("TEXT/html", "text/"));
  EXPECT_TRUE(ends_with_ignoring_ascii_case("application/LD+JSON", "+json"));
  // A text shorter than the suffix must not match.
  EXPECT_FALSE(ends_with_ignoring_ascii_case("json", "+json"));
  EXPECT_TRUE(contains_ignoring_ascii_case("01-01-24  10:00  <dir>  pub", "<DIR>"));
  EXPECT_FALSE(contains_ignoring_ascii_case("<DI", "<DIR>"));
  EXPECT_EQ(trim_any(" \t x y\t\r\n", " \t\r\n"), "x y");
  EXPECT_EQ(trim_any(" \t ", kBlanks), "");
  // U+00A0 stays here, although trim removes it: trim_any takes off only what its set lists.
  EXPECT_EQ(trim_any("\xc2\xa0x", kAsciiWhiteSpace), "\xc2\xa0x");
}

TEST(UnicodeCase, MapsFullyAndLeavesInvalidTextAlone) {
  // Mapping can change the length: U+0130 is two bytes, its lower case "i" plus U+0307 three. One
  // bad byte leaves the whole text as it is, even the "A" before it.
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"Ftp.Example", "ftp.example", "FTP.EXAMPLE"},
      {"\u0130STANBUL", "i\u0307stanbul", "\u0130STANBUL"},  // dotted capital I lengthens
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", "\u03a3\u0391\u03a3"},  // final sigma
      {"stra\u00dfe <d\u0131r>", "stra\u00dfe <d\u0131r>", "STRASSE <DIR>"},
      {"A\xff", "A\xff", "A\xff"},  // not UTF-8: unchanged
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(c.in), c.lower);
    EXPECT_EQ(unicode_upper(c.in), c.upper);
  }
}

TEST(Printable, AsciiTestAgreesWithAByteLoopForEveryByteAtEveryPlace) {
  // Lengths up to 17 cross 8 and 16, so a test that works in blocks of either size is tried at
  // each place in a block and in the tail. The filler '~' is 0x7E, the last printable byte.
  for (std::size_t length = 1; length <= 17; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, '~');
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(is_printable_ascii(text), byte >= 0x20 && byte <= 0x7E) << length << at << byte;
      }
    }
  }
  EXPECT_TRUE(is_printable_ascii(""));
}

TEST(Printable, ReplacesEveryControlButTheLineFeedAndEveryBadByte) {
  // The string with a NUL needs its explicit length 5, or it would end at once. In the last case
  // the cut-off pair e4 b8 yields one U+FFFD, and ff another.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \u4e2d\u6587 line\n", "plain \u4e2d\u6587 line\n"},
      {"a\nb\n", "a\nb\n"},  // the lines of a reply stay lines
      {"Not\x1b[31m Found", "Not\ufffd[31m Found"},
      {std::string("\0\t\r\x1f\x7f", 5), "\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"\u0080x\u0085y\u009f", "\ufffdx\ufffdy\ufffd"},  // C1, as UTF-8
      {"\u00a0\u00ff\u2028", "\u00a0\u00ff\u2028"},      // the characters after them stay
      {"\x9b"
       "2J",
       "\ufffd"
       "2J"},                              // C1 as a lone byte
      {"\xe4\xb8 \xff", "\ufffd \ufffd"},  // one U+FFFD per maximal subpart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable(c.in), c.out);
    // find_unprintable must find nothing exactly when printable changes nothing.
    EXPECT_EQ(find_unprintable(c.in) == std::string_view::npos, c.in == c.out);
  }
}

}  // namespace
}  // namespace quorvel

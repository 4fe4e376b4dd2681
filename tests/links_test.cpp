#include "http_scan/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace quorvel {
namespace {

using Links = std::vector<std::string>;

// Runs on an exactly sized heap copy, so that the sanitizers catch any read past the end
// (a std::string would hide one behind its terminating NUL).
Links links(std::string_view html) {
  auto copy = std::make_unique<char[]>(html.size());
  if (!html.empty()) std::memcpy(copy.get(), html.data(), html.size());
  LinkList list;
  extract_links(std::string_view(copy.get(), html.size()), list);
  Links result;
  for (std::size_t i = 0; i < list.size(); ++i) result.emplace_back(list[i]);
  return result;
}

struct Case {
  std::string html;
  Links expected;
};

void expect_links(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(links(c.html), c.expected) << "html: " << c.html;
}

TEST(ExtractLinks, ReadsEveryQuotingForm) {
  expect_links({
      {R"(<a href="x">)", {"x"}},
      {R"(<a href='x'>)", {"x"}},
      {R"(<a href=x>)", {"x"}},
      {R"(<a href = "x" >)", {"x"}},
      {"<a\thref\n=\f'x'\r>", {"x"}},
      {R"(<a href>)", {""}},
      {R"(<a href/>)", {""}},
      {R"(<a href="">)", {""}},
      {R"(<a href=>)", {""}},
      {R"(<a href="it's">)", {"it's"}},
      {R"(<a href='say "hi"'>)", {"say \"hi\""}},
      {R"(<a href=a"b'c=d`e<f>)", {"a\"b'c=d`e<f"}},
      {R"(<a href=x/>)", {"x/"}},  // "/" belongs to an unquoted value
      {R"(<a href="x"/>)", {"x"}},
      {R"(<a/href=x>)", {"x"}},
      {R"(<a href="x"src="y">)", {"x"}},
      {R"(<img alt="a>b" src=y>)", {"y"}},  // ">" inside quotes ends nothing
      {R"(<img alt='<a href=x>' src=y>)", {"y"}},
      {"<a href=\"line\nbreak\">", {"line\nbreak"}},
  });
}

TEST(ExtractLinks, TakesHrefElseSrcFromTheFourElementsInAnyCase) {
  expect_links({
      {R"(<a href=1><img src=2><link href=3><script src=4></script>)", {"1", "2", "3", "4"}},
      {R"(<A HREF=1><IMG Src=2><LiNk hReF=3><SCRIPT SRC=4></SCRIPT>)", {"1", "2", "3", "4"}},
      {R"(<img src=s href=h>)", {"h"}},
      {R"(<a src=s>)", {"s"}},
      {R"(<a name=top><link rel=x><img alt=y><script></script>)", {}},
      {R"(<p><a href=1>x</a><div><img src=2></div>)", {"1", "2"}},
      // Only the exact names count.
      {R"(<abbr href=x><a-b href=x><a:b href=x><image src=x><links href=x><imgs src=x>)", {}},
      {R"(<area href=x><base href=x><iframe src=x><frame src=x><source src=x>)", {}},
      {R"(<scripts src=x><embed src=x><aa href=x>)", {}},
      {std::string("<a\0 href=x><a\v href=x>", 22), {}},  // NUL and VT belong to the name
      {std::string("<a hr\0ef=x>", 11), {}},
      {R"(<a\ href=x>)", {}},
      // End tags yield nothing, even with attributes.
      {R"(</a href=x></img src=y>)", {}},
  });
}

TEST(ExtractLinks, LaterOfTwoEqualAttributesCounts) {
  expect_links({
      {R"(<a href=1 href=2>)", {"2"}},
      {R"(<a href=1 HREF="2">)", {"2"}},
      {R"(<a href=1 href>)", {""}},
      {R"(<img src=1 src=2>)", {"2"}},
      {R"(<img src=1 href=2 src=3>)", {"2"}},
  });
}

TEST(ExtractLinks, DecodesCharacterReferencesInValues) {
  expect_links({
      {R"(<a href="?a=1&amp;b=2">)", {"?a=1&b=2"}},
      {R"(<a href=?a=1&amp;b=2>)", {"?a=1&b=2"}},
      {R"(<a href="&AMP;&lt;&gt;&quot;&apos;">)", {"&<>\"'"}},
      {R"(<a href="&amp;amp;">)", {"&amp;"}},
      {R"(<a href="&CounterClockwiseContourIntegral;">)", {"\u2233"}},
      {R"(<a href="&nGt;">)", {"\u226B\u20D2"}},  // two code points
      {R"(<a href="&NewLine;&Tab;">)", {"\n\t"}},
      // Legacy names also match without ";" ...
      {R"(<a href="&amp x">)", {"& x"}},
      {R"(<a href="&copy">)", {"\u00A9"}},
      {R"(<a href="&not;&not-">)", {"\u00AC\u00AC-"}},
      // ... unless "=" or a letter or digit follows, which keeps queries intact.
      {R"(<a href="?a=1&copy=2">)", {"?a=1&copy=2"}},
      {R"(<a href="&copy2024">)", {"&copy2024"}},
      {R"(<a href="&ampx">)", {"&ampx"}},
      {R"(<a href="&notin">)", {"&notin"}},
      {R"(<a href="&notin;">)", {"\u2209"}},
      {R"(<a href="&lt=">)", {"&lt="}},
      {R"(<a href="&lt;=">)", {"<="}},
      // Unknown names and lone ampersands stay as written.
      {R"(<a href="&nosuch; & &; &#; &#x; &#xg; &am">)", {"&nosuch; & &; &#; &#x; &#xg; &am"}},
      {R"(<a href="&">)", {"&"}},
      {R"(<a href="&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;">)",
       {"&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"}},
  });
}

TEST(ExtractLinks, DecodesNumericReferencesWithTheirReplacements) {
  expect_links({
      {R"(<a href="&#38;&#x26;&#X26;&#0038">)", {"&&&&"}},
      {R"(<a href="&#65abc&#x41g">)", {"AabcAg"}},
      {R"(<a href="&#x1F600;&#233;">)", {"\U0001F600\u00E9"}},
      {R"(<a href="&#0;&#x110000;&#xD800;&#xDFFF;">)", {"\uFFFD\uFFFD\uFFFD\uFFFD"}},
      {R"(<a href="&#99999999999999999999999;">)", {"\uFFFD"}},
      {R"(<a href="&#x10FFFF;">)", {"\U0010FFFF"}},
      // 0x80..0x9F are read as windows-1252, except the five codes it leaves unassigned.
      {R"(<a href="&#128;&#x82;&#x9F;&#150;">)", {"\u20AC\u201A\u0178\u2013"}},
      {R"(<a href="&#x81;&#x8D;&#x9D;">)", {"\u0081\u008D\u009D"}},
      {R"(<a href="&#13;&#1;">)", {"\r\x01"}},  // no preprocessing for references
  });
}

TEST(ExtractLinks, PreprocessesCarriageReturnsAndNulsInValues) {
  expect_links({
      {"<a href=\"a\r\nb\rc\n\">", {"a\nb\nc\n"}},
      {"<a href=\"a\r\r\nb\">", {"a\n\nb"}},
      {std::string("<a href=\"a\0b\">", 14), {"a\uFFFDb"}},
      {std::string("<a href=a\0b>", 12), {"a\uFFFDb"}},
      {"<a\rhref=x\r>", {"x"}},  // CR separates attributes like LF
  });
}

TEST(ExtractLinks, TreatsScriptAndStyleContentAsText) {
  expect_links({
      {R"(<script src=a.js></script><a href=b>)", {"a.js", "b"}},
      {R"(<script>document.write("<a href=x>")</script><a href=y>)", {"y"}},
      {R"(<script></SCRIPT ><a href=y>)", {"y"}},
      {"<script></script\n><a href=y>", {"y"}},
      {R"(<script></script/><a href=y>)", {"y"}},
      {R"(<script></scripty><a href=x></script><a href=y>)", {"y"}},
      {R"(<script>if (a </script) {}</script><a href=y>)", {"y"}},
      // The closing tag's own attributes are read up to its real end.
      {R"(<script></script x=">"<a href=no>"><a href=y>)", {"y"}},
      {R"(<style>a{}</style><a href=y>)", {"y"}},
      {R"(<style><a href=x></script></style><a href=y>)", {"y"}},
      {R"(<STYLE><a href=x></Style><a href=y>)", {"y"}},
      {R"(<script/><a href=x></script><a href=y>)", {"y"}},  // no self-closing script
      {R"(<script><a href=x>)", {}},
      {R"(<script src=s>)", {"s"}},
      {R"(<script src=s><a href=x></scrip)", {"s"}},
      {R"(</script><a href=y>)", {"y"}},
      // Other elements keep their markup.
      {R"(<textarea><a href=x></textarea><title><a href=y></title>)", {"x", "y"}},
  });
}

TEST(ExtractLinks, SkipsCommentsWithAllTheirEndings) {
  expect_links({
      {R"(<!--<a href=x>--><a href=y>)", {"y"}},
      {R"(<!--><a href=y>)", {"y"}},
      {R"(<!---><a href=y>)", {"y"}},
      {R"(<!----><a href=y>)", {"y"}},
      {R"(<!-- ---><a href=y>)", {"y"}},
      {R"(<!-- --!><a href=y>)", {"y"}},
      {R"(<!-- -- ><a href=x> --><a href=y>)", {"y"}},
      {R"(<!--a--!-><a href=x>--><a href=y>)", {"y"}},
      {R"(<!--a--!--><a href=y>)", {"y"}},
      {R"(<!---!><a href=x>--><a href=y>)", {"y"}},
      {R"(<!-- <!-- --><a href=y>)", {"y"}},
      {R"(<!-- -><a href=x>--><a href=y>)", {"y"}},
      {R"(<!-- <a href=x>)", {}},
  });
}

TEST(ExtractLinks, SkipsBogusCommentsDoctypesAndCdataToTheFirstGreaterThan) {
  expect_links({
      {R"(<?xml version="1.0"?><a href=y>)", {"y"}},
      {R"(<?php echo "<a href=x>"; ?><a href=y>)", {"y"}},
      {R"(</ <a href=x><a href=y>)", {"y"}},
      {R"(</3 <a href=x><a href=y>)", {"y"}},
      {R"(<!x <a href=x><a href=y>)", {"y"}},
      {R"(<!-x <a href=x><a href=y>)", {"y"}},
      {R"(<!DOCTYPE html><a href=y>)", {"y"}},
      {R"(<!doctype html SYSTEM "><a href=y>">)", {"y"}},  // even inside quotes
      {R"(<![CDATA[ 1 > 0 <a href=y> ]]>)", {"y"}},
      {R"(<![CDATA[<a href=x>]]><a href=y>)", {"y"}},
      {R"(<?<a href=x>)", {}},
  });
}

TEST(ExtractLinks, LeavesBrokenMarkupAsTextAndDropsTagsCutOffByTheEnd) {
  expect_links({
      {R"(< a href=x><a href=y>)", {"y"}},
      {R"(<3<a href=y>)", {"y"}},
      {R"(<<a href=y>)", {"y"}},
      {R"(<><a href=y>)", {"y"}},
      {R"(</><a href=y>)", {"y"}},
      {R"(<a<a href=x>)", {}},  // one tag named "a<a"
      {R"(<div title="<a href=x>"><a href=y>)", {"y"}},
      {R"(</div title="<a href=x>"><a href=y>)", {"y"}},
      {R"(<div x=">"<a href=x>)", {}},    // the quote opens a value holding ">"
      {R"(<div =">"<a href=y>)", {"y"}},  // "=" starts a name here: no value to open
      {R"(<div=">"<a href=y>)", {"y"}},   // a tag name ends only at space, "/" or ">"
      {R"(<a href=x)", {}},
      {R"(<a href="x>)", {}},
      {R"(<a href='x')", {}},
      {R"(<a href=x/)", {}},
      {R"(<a href)", {}},
      {R"(<a)", {}},
      {R"(<)", {}},
      {R"(</)", {}},
      {R"(<!)", {}},
      {R"(<a href=1><a href=2)", {"1"}},
      {R"(<a href=1><a href="2")", {"1"}},
      {R"(<a href=1><a href="2>")", {"1"}},  // the quote closes after the last ">"
      {R"(<a href=1><!-- x > <a href=2>)", {"1"}},
      {R"(<div <a href=y>)", {}},  // "<a" is an attribute of div
  });
}

TEST(ExtractLinks, PassesOtherBytesThrough) {
  expect_links({
      {"<a href=\"/\xC3\xBC\xE6\x96\x87\">", {"/\xC3\xBC\xE6\x96\x87"}},
      {"<a href=\"\xFF\xC3(\xED\xA0\x80\">", {"\xFF\xC3(\xED\xA0\x80"}},
      {"<\xC3\xA1 href=x>", {}},
      {"", {}},
  });
}

TEST(ExtractLinks, ClearsTheListAndReusesIt) {
  LinkList list;
  extract_links("<a href=one><a href=two>", list);
  extract_links("<img src='three'>", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "three");
}

// A page that touches most states; every prefix of it must give a prefix of its links,
// since only the tag that the cut falls into can be lost.
constexpr std::string_view kMixedPage =
    "<!DOCTYPE html><html><head><link rel=stylesheet href=\"/s.css?a=1&amp;b=2\">"
    "<script src='/app.js'>if (a<b) x = \"</scr\" + \"ipt>\";</script>"
    "<style>p > a { }</style><!-- <a href=/hidden> --!><?pi <a href=x>?>"
    "<![CDATA[ <a href=y> ]]></head><body><a href=/one title=\"a>b\">one</a>"
    "<img src=\"/&#x1F600;.png\" alt='x'><a name=n><A HREF=&copy;two&copy2>"
    "<a href=/d href=/dup><img/src=/slash><a\r\nhref=\"/cr\r\nlf\"></body></html>";

Links values_of(const LinkList& list) {
  Links values;
  for (std::size_t i = 0; i < list.size(); ++i) values.emplace_back(list[i]);
  return values;
}

TEST(ExtractLinks, EveryPrefixYieldsAPrefixOfTheLinksAndGoesOnToAllOfThem) {
  const Links all = links(kMixedPage);
  ASSERT_EQ(all, (Links{"/s.css?a=1&b=2", "/app.js", "/one", "/\U0001F600.png", "\u00A9two&copy2",
                        "/dup", "/slash", "/cr\nlf"}));
  for (std::size_t cut = 0; cut <= kMixedPage.size(); ++cut) {
    const Links some = links(kMixedPage.substr(0, cut));
    ASSERT_LE(some.size(), all.size()) << "cut at " << cut;
    EXPECT_TRUE(std::equal(some.begin(), some.end(), all.begin())) << "cut at " << cut;
    // The prefix is the beginning of the page's own buffer, as in the crawl.
    LinkList list;
    const LinkResume resume = extract_links(kMixedPage.substr(0, cut), list);
    EXPECT_LE(resume.values, some.size());
    extract_more_links(kMixedPage, resume, list);
    EXPECT_EQ(values_of(list), all) << "cut at " << cut;
  }
}

TEST(ExtractLinks, ReadsLatin1AsItsUtf8FormWouldRead) {
  // Latin-1 bytes in values, in tag and attribute names, beside references and CR, and
  // next to the ends of quoted and unquoted values.
  const std::string_view pages[] = {
      "<a href=\"/caf\xE9 ol\xE9\">",
      "<a href=/\xE9\xFF><img src='\xA0'>",
      "<a href=\"&eacute;\xE9&#xE9;\r\n\xE9\">",
      "<a\xE9 href=x><a h\xE9ref=y href=z><\xC3 href=w>",
      "<script>\xE9</script\xE9><a href=in-script></script><a href=\x80\x9F>",
      "<a href=\"\xE9>\xE9\"><!--\xE9--\xE9--><a href=after>",
      kMixedPage,
  };
  for (const std::string_view page : pages) {
    std::string utf8;
    utf8::assign_widened(page, utf8);
    LinkList from_latin1;
    extract_links(page, from_latin1, /*latin1=*/true);
    EXPECT_EQ(values_of(from_latin1), links(utf8)) << page;
  }
}

TEST(ExtractLinks, SurvivesRandomInput) {
  // Random bytes, and random strings of the characters that drive the tokenizer.
  std::mt19937 random(12345);
  using namespace std::string_view_literals;
  constexpr std::string_view kAlphabet = "<>/!?-=\"'& \t\r\n\0#x;aAhHrReEfFsScCiIpPtTyYlLmg9"sv;
  for (int round = 0; round < 4000; ++round) {
    std::string html(random() % 200, '\0');
    const bool bytes = round % 2 == 0;
    for (char& c : html) {
      c = bytes ? static_cast<char>(random() % 256) : kAlphabet[random() % kAlphabet.size()];
    }
    const Links all = links(html);
    const Links some = links(std::string_view(html).substr(0, html.size() / 2));
    ASSERT_LE(some.size(), all.size()) << "round " << round;
    EXPECT_TRUE(std::equal(some.begin(), some.end(), all.begin())) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel

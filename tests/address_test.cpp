#include "common/address.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

struct Resolution {
  const char* base;
  const char* reference;
  const char* expected;
};

// RFC 3986 section 5.4 (normal and abnormal examples), then the crawl's own rules.
const Resolution kResolutions[] = {
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", "http://g"},
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
    {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
    {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
    {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
    {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
    {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "..", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../..", "http://a/"},
    {"http://a/b/c/d;p?q", "../../", "http://a/"},
    {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
    {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
    {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
    {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
    {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
    {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
    {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
    {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
    {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
    {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
    {"http://a/b/c/d;p?q", "http:g", "http:g"},

    {"https://site.example/docs/guide", "intro", "https://site.example/docs/intro"},
    {"https://site.example/docs/guide", "../img/a.png", "https://site.example/img/a.png"},
    {"https://site.example/docs/guide", "/", "https://site.example/"},
    {"https://site.example/docs/guide", "#top", "https://site.example/docs/guide#top"},
    {"https://site.example/docs/guide", "?p=2", "https://site.example/docs/guide?p=2"},
    {"https://site.example/docs/guide", "#", "https://site.example/docs/guide"},
    {"https://site.example/docs/guide", "?", "https://site.example/docs/guide"},
    {"https://site.example/docs/guide#f", "", "https://site.example/docs/guide#f"},
    {"https://site.example/docs/guide#f", "#", "https://site.example/docs/guide"},
    {"https://site.example/docs/guide", "page.html?", "https://site.example/docs/page.html"},
    {"https://site.example/docs/guide", "//site.example/x", "https://site.example/x"},
    {"https://site.example/docs/guide", "https://site.example", "https://site.example"},
    {"https://site.example/docs/guide", "mailto:ann@site.example", "mailto:ann@site.example"},
    {"https://site.example/docs/guide", "javascript:void(0)", "javascript:void(0)"},
    {"https://site.example/", "#top", "https://site.example/#top"},
    {"https://site.example", "x", "https://site.example/x"},
    {"https://site.example", "#x", "https://site.example#x"},
    {"https://site.example/docs/guide?#f", "#x", "https://site.example/docs/guide#x"},
    {"https://site.example/docs/guide?q#f", "#x#y", "https://site.example/docs/guide?q#x#y"},
    // Junk from real pages resolves without complaint.
    {"https://site.example/a/b", "a b/\xe4\xb8\xad", "https://site.example/a/a b/\xe4\xb8\xad"},
    {"https://site.example/a/b", "//[oops/x", "https://[oops/x"},
    {"https://site.example/a/b", "1http:x", "https://site.example/a/1http:x"},
};

TEST(ResolveReference, FollowsRfc3986AndTheCrawlsRules) {
  for (const Resolution& r : kResolutions) {
    EXPECT_EQ(resolve_reference(r.base, r.reference), r.expected) << r.base << " + " << r.reference;
  }
}

TEST(ResolveReference, OneResolverForManyReferencesAndWhereItKeepsTheNetworkLocation) {
  // The RFC's examples, all against one base, through one resolver and one string.
  const ReferenceResolver resolver("http://a/b/c/d;p?q");
  std::string out = "left over";
  int resolved = 0;
  for (const Resolution& r : kResolutions) {
    if (r.base != std::string_view("http://a/b/c/d;p?q")) continue;
    resolver.resolve(r.reference, out);
    EXPECT_EQ(out, r.expected) << r.reference;
    ++resolved;
  }
  EXPECT_GT(resolved, 20);
  struct Case {
    std::string_view base, reference;
    bool kept;  // the result's network location is the base's for certain
  } cases[] = {
      {"https://site.example/a/b", "", true},
      {"https://site.example/a/b", "c/../../..//other/x", true},  // a path, however odd
      {"https://site.example/a/b", "?q#f", true},
      {"https://site.example/a/b", "//other.example/x", false},
      {"https://site.example/a/b", "http://site.example/x", false},  // same place, but named
      {"https://site.example/a/b", "mailto:x", false},
      {"http:/a/b", "..//other/x", false},  // no authority: the path could turn into one
      {"//site.example/a", "b", true},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(ReferenceResolver(c.base).resolve(c.reference, resolved), c.kept)
        << c.base << " + " << c.reference;
    EXPECT_EQ(resolved, resolve_reference(c.base, c.reference));
    if (c.kept) {
      EXPECT_EQ(network_location(resolved), network_location(c.base)) << resolved;
    }
  }
}

TEST(ResolveReference, BasesWithOneDirectoryResolveEveryPathAlike) {
  const struct {
    std::string_view base, directory;
  } cases[] = {
      {"http://a/b/c/d;p?q", "http://a/b/c/"},
      {"https://site.example/a?x/y#z/w", "https://site.example/"},
      {"https://site.example/", "https://site.example/"},
      {"https://site.example", "https://site.example"},
      {"mailto:ann@site.example", "mailto:"},
  };
  for (const auto& c : cases) {
    const ReferenceResolver resolver(c.base);
    EXPECT_EQ(resolver.directory(), c.directory) << c.base;
    // What the directory stands for: the same results from a base that is nothing else.
    const ReferenceResolver bare(c.directory);
    for (const std::string_view reference : {"g", "../g?y#s", "/g", "//g/h", "http:g", "./"}) {
      std::string from_base, from_directory;
      resolver.resolve(reference, from_base);
      bare.resolve(reference, from_directory);
      EXPECT_EQ(from_base, from_directory) << c.base << " + " << reference;
    }
  }
}

TEST(NetworkLocation, IsTheAuthorityExactlyAsWritten) {
  struct Case {
    const char* address;
    const char* expected;
  } cases[] = {
      {"https://site.example/x", "site.example"},
      {"https://Site.example:443/x", "Site.example:443"},
      {"https://ann:pw@site.example?q", "ann:pw@site.example"},
      {"http://intranet:8080#f", "intranet:8080"},
      {"ftp://site.example", "site.example"},
      {"https://[::1]:8080/", "[::1]:8080"},
      {"https://[oops/x", "[oops"},
      {"https:///x", ""},
      {"mailto:ann@site.example", ""},
      {"httpsite.example/x", ""},
      {"//site.example/x", ""},
      {"", ""},
      {"a b://host/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(network_location(c.address), c.expected) << c.address;
}

TEST(SplitAuthority, SplitsUserInformationHostAndPort) {
  struct Case {
    const char* authority;
    const char* userinfo;  // nullptr when there is none
    const char* host;
    const char* port;  // nullptr when there is none
  } cases[] = {
      {"", nullptr, "", nullptr},
      {"site.example", nullptr, "site.example", nullptr},
      {"site.example:8080", nullptr, "site.example", "8080"},
      {"site.example:", nullptr, "site.example", ""},
      {"ann:pw@site.example:21", "ann:pw", "site.example", "21"},
      {"ann@mail.example@site.example", "ann@mail.example", "site.example", nullptr},
      {"@site.example", "", "site.example", nullptr},
      {"[::1]:8080", nullptr, "[::1]", "8080"},
      {"[fe80::1%eth0]", nullptr, "[fe80::1%eth0]", nullptr},
      {"a]b@[::1]", "a]b", "[::1]", nullptr},
      {"[::1", nullptr, "[::1", nullptr},  // a lone bracket: the rest is the host
      {"[::1]x:1", nullptr, "[::1]", nullptr},
      {"site]:1", nullptr, "site]", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    const Authority parts = split_authority(c.authority);
    EXPECT_EQ(parts.has_userinfo, c.userinfo != nullptr);
    EXPECT_EQ(parts.userinfo, c.userinfo ? c.userinfo : "");
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.has_port, c.port != nullptr);
    EXPECT_EQ(parts.port, c.port ? c.port : "");
  }
  EXPECT_EQ(without_brackets("[::1]"), "::1");
  EXPECT_EQ(without_brackets("site.example"), "site.example");
}

TEST(MaskPassword, HidesOnlyANonEmptyPassword) {
  EXPECT_EQ(mask_password("https://ann:secret@site.example/"), "https://ann:***@site.example/");
  EXPECT_EQ(mask_password("ftp://ann:p:w@x@host/p@q"), "ftp://ann:***@host/p@q");
  EXPECT_EQ(mask_password("https://ann@site.example/"), "https://ann@site.example/");
  EXPECT_EQ(mask_password("https://ann:@site.example/"), "https://ann:@site.example/");
  EXPECT_EQ(mask_password("https://site.example/a:b@c"), "https://site.example/a:b@c");
  EXPECT_EQ(mask_password("no scheme:pw@host"), "no scheme:pw@host");
}

TEST(LinkAddress, BlanksAroundAndLineBreaksInsideDroppedThenControlsEncoded) {
  struct Case {
    std::string link, address;
  } cases[] = {
      {" \t\n/a\tb\nc\rd.html\f ", "https://site.example/abcd.html"},
      {"x\x1b[2J\x7fy", "https://site.example/d/x%1B[2J%7Fy"},
      {"/\u0085\u009b\u00a0\u4e2d", "https://site.example/%C2%85%C2%9B\u00a0\u4e2d"},
      {std::string("/\0\v\x1f", 4), "https://site.example/%00%0B%1F"},
      {"/%1B", "https://site.example/%1B"},                 // the same as a raw ESC
      {"/\xff\xe4\xb8", "https://site.example/%FF%E4%B8"},  // bytes that are not UTF-8
      {"\t\n", "https://site.example/d/p"},                 // nothing left: the page
  };
  std::string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const CleanLink link = clean_link(c.link, scratch);
    std::string address = resolve_reference("https://site.example/d/p", link.text);
    if (link.plain) {
      EXPECT_EQ(address, c.address);  // a plain link needs no encoding
    }
    encode_controls(address);
    EXPECT_EQ(address, c.address);
  }
}

TEST(RequestUrl, EncodesWhatCannotBeSentAndDropsTheFragment) {
  struct Case {
    const char* address;
    const char* expected;
  } cases[] = {
      {"https://site.example/a b?q=c d#frag", "https://site.example/a%20b?q=c%20d"},
      {"https://site.example/\xe4\xb8\xad?x=\xc3\xa9", "https://site.example/%E4%B8%AD?x=%C3%A9"},
      {"https://site.example/%41+b?a+b=%zz", "https://site.example/%41+b?a+b=%zz"},
      {"https://site.example/\"<>`{}\t", "https://site.example/%22%3C%3E%60%7B%7D%09"},
      {"https://ann smith:p w@site.example/", "https://ann%20smith:p%20w@site.example/"},
      {"https://b\xc3\xbc\x63her.example/x", "https://b\xc3\xbc\x63her.example/x"},
      {"https://site.example", "https://site.example"},
      {"https://site.example#", "https://site.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_url(c.address), c.expected) << c.address;
}

}  // namespace
}  // namespace quorvel

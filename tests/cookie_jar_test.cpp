#include "http_client/cookie_jar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Time = CookieJar::Time;
const Time kStart = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);

// One hop of a redirect chain: its request carries `sent`, then its answer sets `set`.
struct Hop {
  std::string address;
  std::string sent;
  std::vector<std::string> set = {};
  int at = 0;  // seconds into the chain
};

struct Chain {
  std::string what;
  std::vector<Hop> hops;
};

void follow(const std::vector<Chain>& chains) {
  for (const Chain& chain : chains) {
    CookieJar jar;
    for (std::size_t i = 0; i < chain.hops.size(); ++i) {
      const Hop& hop = chain.hops[i];
      SCOPED_TRACE(chain.what + ", hop " + std::to_string(i + 1) + ": " + hop.address);
      const Time now = kStart + std::chrono::seconds(hop.at);
      EXPECT_EQ(jar.header_for(hop.address, now), hop.sent);
      for (const std::string& value : hop.set) jar.take(value, hop.address, now);
    }
  }
}

TEST(CookieJar, GoesToTheHostsAndDomainsThatSetIt) {
  follow({
      {"host-only: that host alone, whatever the case and port",
       {{"http://example.com/a", "", {"id=1"}},
        {"http://example.com/b", "id=1"},
        {"http://EXAMPLE.com:8080/c", "id=1"},
        {"http://other.com/", ""},
        {"http://www.example.com/", ""},
        {"http://user@example.com/", "id=1"}}},
      {"Domain reaches the domain and its subdomains",
       {{"http://www.example.com/", "", {"d=1; Domain=.Example.COM", "h=2"}},
        {"http://example.com/", "d=1"},
        {"http://a.b.example.com/", "d=1"},
        {"http://www.example.com/", "d=1; h=2"},
        {"http://badexample.com/", ""}}},
      {"Domain equal to the host is not host-only",
       {{"http://example.com/", "", {"a=1; Domain=example.com"}},
        {"http://www.example.com/", "a=1"}}},
      {"Domain that does not domain-match the host is refused",
       {{"http://www.example.com/",
         "",
         {"a=1; Domain=other.com", "b=2; Domain=sub.www.example.com", "c=3; Domain=ample.com",
          "d=4; Domain=..example.com", "e=5; Domain=example.com"}},
        {"http://www.example.com/", "e=5"},
        {"http://other.com/", ""},
        {"http://sub.www.example.com/", "e=5"}}},
      {"Domain without an inner dot: the host's own name only, and host-only then",
       {{"http://localhost/", "", {"a=1; Domain=localhost", "b=2; Domain=com"}},
        {"http://www.example.com/", "", {"c=3; Domain=com", "d=4; Domain=.com."}},
        {"http://localhost/", "a=1"},
        {"http://x.localhost/", ""},
        {"http://example.com/", ""}}},
      {"empty Domain is no Domain",
       {{"http://example.com/", "", {"a=1; Domain=", "b=2; Domain=."}},
        {"http://example.com/", "a=1; b=2"},
        {"http://www.example.com/", ""}}},
      {"IPv4 host: Domain only when equal to it",
       {{"http://127.0.0.1:8080/",
         "",
         {"a=1", "b=2; Domain=127.0.0.1", "c=3; Domain=0.0.1", "d=4; Domain=.127.0.0.1"}},
        {"http://127.0.0.1/", "a=1; b=2; d=4"},
        {"http://1.127.0.0.1/", ""},
        {"http://127.0.0.2/", ""}}},
      {"a host that ends in a number is an address too",
       {{"http://10.0.0.1/", "", {"a=1; Domain=0.1"}},
        {"http://1.2.0.1/", ""},
        {"http://www.0x10/", "", {"b=2; Domain=www.0x10"}},
        {"http://www.0x10/", "b=2"},
        {"http://a.www.0x10/", ""}}},
      {"IPv6 host, with or without brackets in Domain",
       {{"http://[::1]:8080/",
         "",
         {"a=1", "b=2; Domain=[::1]", "c=3; Domain=::1", "e=5; Domain=1"}},
        {"http://[::1]/", "a=1; b=2; c=3"},
        {"http://[::2]/", ""},
        {"http://[FE80::1]/", "", {"x=1"}},
        {"http://[fe80::1]/", "x=1"}}},
  });
}

TEST(CookieJar, PathsDefaultToTheDirectoryAndMatchWholeSegments) {
  follow({
      {"default path",
       {{"http://h/docs/guide/page.html", "", {"p=1"}},
        {"http://h/docs/guide/", "p=1"},
        {"http://h/docs/guide", "p=1"},
        {"http://h/docs/guide/deeper/x?q", "p=1"},
        {"http://h/docs/guidebook", ""},
        {"http://h/docs/", ""},
        {"http://h/Docs/guide/", ""}}},
      {"default path at the root",
       {{"http://h", "", {"r=1"}},
        {"http://h/page", "r=1", {"s=2"}},
        {"http://h/any/where", "r=1; s=2"}}},
      {"Path attribute, and one not beginning with a slash",
       {{"http://h/a/b",
         "",
         {"x=1; Path=/shop/", "y=2; Path=shop", "z=3; Path=/", "w=4; path=/a/b"}},
        {"http://h/shop/cart", "x=1; z=3"},
        {"http://h/shop", "z=3"},
        {"http://h/a/q", "y=2; z=3"},
        {"http://h/?next=/shop/", "z=3"},
        {"http://h/a/b/c", "w=4; y=2; z=3"}}},
      {"paths compare as they are sent",
       {{"http://h/a b/x", "", {"e=1"}}, {"http://h/a%20b/y", "e=1"}, {"http://h/a/", ""}}},
  });
}

TEST(CookieJar, SecureCookiesStayOnHttps) {
  follow({
      {"set over https: sent over https only",
       {{"https://h/", "", {"s=1; Secure", "p=2"}},
        {"https://h/", "s=1; p=2"},
        {"http://h/", "p=2"}}},
      {"set over http: refused",
       {{"http://h/", "", {"s=1; Secure", "t=2; secure=no"}}, {"https://h/", ""}}},
      {"plain http cannot shadow a Secure cookie",
       {{"https://h/", "", {"s=1; Secure"}},
        {"http://h/", "", {"s=2", "s=3; Path=/x", "o=4; Path=/x"}},
        {"https://h/x/", "o=4; s=1"}}},
      {"name prefixes",
       {{"https://www.example.com/a/",
         "",
         {"__Secure-a=1", "__Secure-b=2; Secure", "__Host-c=3; Secure; Path=/",
          "__host-d=4; Secure", "__Host-e=5; Secure; Path=/; Domain=www.example.com",
          "__Host-f=6; Path=/"}},
        {"https://www.example.com/a/", "__Secure-b=2; __Host-c=3"}}},
  });
}

TEST(CookieJar, ExpiryDeletesAndSameKeyReplaces) {
  const std::string past = "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  follow({
      {"Max-Age=0 and a past Expires delete",
       {{"http://h/", "", {"a=1", "b=2", "c=3"}},
        {"http://h/", "a=1; b=2; c=3", {"a=x; Max-Age=0", "b=y" + past}},
        {"http://h/", "c=3"}}},
      {"an expired cookie deletes only its own name, domain and path",
       {{"http://www.h.com/p/x", "", {"a=1"}},
        {"http://www.h.com/",
         "",
         {"a=1; Max-Age=0", "a=1; Path=/p; Domain=h.com; Max-Age=0",
          "a=1; Path=/p; Domain=www.h.com; Max-Age=0"}},
        {"http://www.h.com/p/", "a=1"}}},
      {"Max-Age over Expires, whatever their order",
       {{"http://h/",
         "",
         {"a=1; Max-Age=60" + past, "b=2" + past + "; Max-Age=60", "c=3; Max-Age=-5",
          "d=4; Max-Age=1e3", "e=5; Max-Age=", "f=6; Max-Age=99999999999999999999999"}},
        {"http://h/", "a=1; b=2; d=4; e=5; f=6", {}, 60 - 1},
        {"http://h/", "d=4; e=5; f=6", {}, 60},
        {"http://h/", "d=4; e=5; f=6", {}, 86400 * 365}}},
      {"replacement keeps the old cookie's creation",
       {{"http://h/", "", {"a=1", "b=2"}},
        {"http://h/", "a=1; b=2", {"a=3"}, 5},
        {"http://h/x/y", "a=3; b=2", {"a=4; Path=/x"}, 10},
        {"http://h/x/y", "a=4; a=3; b=2", {"a=; Path=/x"}, 15},
        {"http://h/x/y", "a=; a=3; b=2", {}, 20}}},
      {"host-only and Domain cookies of one name are two",
       {{"http://example.com/", "", {"a=1", "a=2; Domain=example.com"}},
        {"http://example.com/", "a=1; a=2"},
        {"http://www.example.com/", "a=2"}}},
      {"longer paths first, then older",
       {{"http://h/a/b/c", "", {"root=1; Path=/", "deep=2; Path=/a/b", "mid=3; Path=/a"}},
        {"http://h/a/b/c", "deep=2; mid=3; root=1", {"late=4; Path=/", "deep=5; Path=/a/b/"}, 1},
        {"http://h/a/b/c", "deep=5; deep=2; mid=3; root=1; late=4", {"root=6; Path=/"}, 2},
        {"http://h/a/b/c", "deep=5; deep=2; mid=3; root=6; late=4", {}, 3}}},
  });
}

// RFC 6265 section 5.1.1: a date that parses and lies before 2024 deletes the cookie; one
// that does not parse is ignored, and the cookie lives on.
TEST(CookieJar, ReadsExpiresDatesAsTheRfcSays) {
  struct Case {
    const char* expires;
    bool deletes;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true}, {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},      {"6 NOVEMBER 1994 8:9:7", true},
      {"1994-nov-06 08:49:37", true},          {"Thu, 01 Jan 1970 00:00:00 GMT", true},
      {"31 Dec 2023 23:59:59", true},          {"01 Jan 70 00:00:00", true},
      {"01 Jan 69 00:00:00", false},  // 2069: the cookie lives
      {"01 Jan 2025 00:00:00", false},         {"Sun, 06 Nov 1994", false},
      {"06 Nov 08:49:37 GMT", false},          {"Nov 1994 08:49:37", false},
      {"30 Feb 1994 08:49:37", false},         {"32 Nov 1994 08:49:37", false},
      {"06 Nov 1600 08:49:37", false},         {"06 Nov 1994 24:00:00", false},
      {"06 Nov 1994 08:60:00", false},         {"06 Nov 1994 008:49:37", false},
      {"06 Nov 19945 08:49:37", false},        {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    CookieJar jar;
    jar.take("a=1", "http://h/", kStart);
    jar.take(std::string("a=1; Expires=") + c.expires, "http://h/", kStart);
    EXPECT_EQ(jar.header_for("http://h/", kStart), c.deletes ? "" : "a=1");
  }
  // A future date is kept until it comes, to the second.
  CookieJar jar;
  jar.take("a=1; Expires=Wed, 01 Jan 2025 00:00:00 GMT", "http://h/", kStart);
  EXPECT_EQ(jar.header_for("http://h/", kStart + std::chrono::days(366) - std::chrono::seconds(1)),
            "a=1");
  EXPECT_EQ(jar.header_for("http://h/", kStart + std::chrono::days(366)), "");
}

TEST(CookieJar, IgnoresMalformedValuesAndAddresses) {
  follow({
      {"malformed Set-Cookie values",
       {{"http://h/",
         "",
         {"novalue", "=v", " =v", "", ";a=1", "ctl=a\x01z", "lf=a\nSet: x", "del=\x7f",
          std::string("nul=a") + '\0' + "b", " ok = spaced ; Path = / ", "q=\"quoted\"",
          "empty=", "k=v=w", "tab=a\tb"}},
        {"http://h/", "ok=spaced; q=\"quoted\"; empty=; k=v=w; tab=a\tb"}}},
      {"addresses that cannot be taken apart set nothing",
       {{"ftp://h/", "", {"a=1"}},
        {"h/", "", {"b=2"}},
        {"//h/", "", {"c=3"}},
        {"http:///x", "", {"d=4"}},
        {"http://[::1/", "", {"e=5"}},
        {"http://[]/", "", {"f=6"}},
        {"http://:80/", "", {"g=7"}},
        {"http://h/", ""}}},
      {"and get nothing",
       {{"http://h/", "", {"a=1"}},
        {"HTTP://H/", "a=1"},
        {"ftp://h/", ""},
        {"http:///", ""},
        {"http:h/", ""},
        {"mailto:x@h", ""}}},
  });
}

TEST(CookieJar, BoundsWhatAServerCanStore) {
  const std::string at_limit = "a=" + std::string(8 * 1024 - 2, 'x');
  CookieJar jar;
  jar.take(at_limit, "http://h/", kStart);
  jar.take("b=" + std::string(8 * 1024 - 1, 'x'), "http://h/", kStart);
  EXPECT_EQ(jar.header_for("http://h/", kStart), at_limit);

  // The 51st cookie pushes out the oldest.
  CookieJar many;
  std::string expected;
  for (int i = 0; i <= 50; ++i) {
    const std::string cookie = "c" + std::to_string(i) + "=" + std::to_string(i);
    many.take(cookie, "http://h/", kStart + std::chrono::seconds(i));
    if (i > 0) expected += (i > 1 ? "; " : "") + cookie;
  }
  EXPECT_EQ(many.header_for("http://h/", kStart + std::chrono::seconds(60)), expected);
}

}  // namespace
}  // namespace quorvel

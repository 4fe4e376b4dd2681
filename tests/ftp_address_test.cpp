#include "ftp_scan/address.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct Split {
  const char* url;
  const char* host;  // "" when the address names no usable host
  const char* start_path;
};

const Split kSplits[] = {
    // Start path: "/" when absent; trailing slashes, "." and ".." and escapes kept.
    {"ftp://example.com", "example.com", "/"},
    {"ftp://example.com/", "example.com", "/"},
    {"ftp://example.com/pub///", "example.com", "/pub///"},
    {"ftp://example.com/a/../b/./c", "example.com", "/a/../b/./c"},
    {"ftp://example.com/annual%20report/%E4%B8%AD", "example.com", "/annual%20report/%E4%B8%AD"},
    // Query, fragment and parameters of the last segment dropped, earlier ";" kept.
    {"ftp://example.com/pub?x=1#top", "example.com", "/pub"},
    {"ftp://example.com/pub#top?x", "example.com", "/pub"},
    {"ftp://example.com?x/y", "example.com", "/"},
    {"ftp://example.com#/pub", "example.com", "/"},
    {"ftp://example.com/a;v=1/b;type=d", "example.com", "/a;v=1/b"},
    {"ftp://example.com/a;type=d/", "example.com", "/a;type=d/"},
    {"ftp://example.com/;type=a", "example.com", "/"},
    // User information and port dropped unread, up to the last "@".
    {"ftp://ann:secret@example.com:2121/pub", "example.com", "/pub"},
    {"ftp://ann@mail.example@example.com/pub", "example.com", "/pub"},
    {"ftp://example.com:ftp/pub", "example.com", "/pub"},
    {"ftp://example.com:/pub", "example.com", "/pub"},
    // Host lower-cased by the full Unicode mapping; a zone identifier keeps its case.
    {"ftp://FTP.Example.COM/Pub", "ftp.example.com", "/Pub"},
    {"ftp://BÜCHER.example/", "bücher.example", "/"},
    {"ftp://\xC4\xB0STANBUL.example/", "i\xCC\x87stanbul.example", "/"},   // U+0130
    {"ftp://\xCE\xA3\xCE\x91\xCE\xA3/", "\xCF\x83\xCE\xB1\xCF\x82", "/"},  // final sigma
    {"ftp://[::1]/pub", "::1", "/pub"},
    {"ftp://ann:pw@[2001:DB8::A]:21", "2001:db8::a", "/"},
    {"ftp://[FE80::1%Eth0]/", "fe80::1%Eth0", "/"},
    {"ftp://[not an address]/x", "not an address", "/x"},
    {"ftp://a]b@[::1]/", "::1", "/"},
    // No host name: nothing, or only user information or a port.
    {"ftp://", "", "/"},
    {"ftp:///pub", "", "/pub"},
    {"ftp://ann:pw@/pub", "", "/pub"},
    {"ftp://:21/pub", "", "/pub"},
    {"ftp://[]/pub", "", "/pub"},
    // A lone bracket leaves no usable host name.
    {"ftp://[::1/pub", "", "/pub"},
    {"ftp://example.com]/pub", "", "/pub"},
    {"ftp://ann[@example.com/", "", "/"},
    // Brackets anywhere but around the whole host leave none either.
    {"ftp://[[x]/", "", "/"},
    {"ftp://a[b]/", "", "/"},
    // Tabs and line breaks pasted into the address are removed before splitting.
    {"ftp://exam\tple.com/p\r\nub", "example.com", "/pub"},
};

TEST(FtpAddressTest, SplitsHostAndStartPath) {
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.url);
    const FtpTarget target = split_ftp_address(s.url);
    EXPECT_EQ(target.host, s.host);
    EXPECT_EQ(target.start_path, s.start_path);
  }
}

}  // namespace
}  // namespace quorvel

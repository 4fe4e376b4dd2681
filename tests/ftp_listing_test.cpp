#include "ftp_scan/listing.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct Line {
  const char* line;
  const char* name;  // "" for a line that names no entry
  bool directory;
};

const Line kLines[] = {
    // Unix style.
    {"total 12", "12", false},
    {"total 0", "0", false},
    {"drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 docs", "docs", true},
    {"-rw-r--r--    1 ftp      ftp           120 Jan 01 12:00 a.txt", "a.txt", false},
    {"-rw-r--r--    1 ftp      ftp           120 Jan 01 12:00 annual report.pdf", "report.pdf",
     false},
    {"drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 My Documents", "Documents", true},
    {"lrwxrwxrwx    1 ftp      ftp             7 Jan 01 12:00 latest -> releases/v2", "releases/v2",
     false},
    {"lrwxrwxrwx    1 ftp      ftp             7 Jan 01 12:00 up -> ../pub", "../pub", false},
    // DOS style: "<DIR>" in any letter case, the dotless i counting as an i.
    {"01-02-24  10:00AM       <DIR>          Windows", "Windows", true},
    {"01-02-24  10:00AM       <dir>          lower", "lower", true},
    {"01-02-24  10:00AM       <d\xC4\xB1r>          dotless", "dotless", true},
    {"01-02-24  10:00AM       <D\xC4\xB0R>          dotted", "dotted", false},  // U+0130
    {"01-02-24  10:00AM             1024 readme.txt", "readme.txt", false},
    {"-rw-r--r--  1 ftp ftp 5 Jan 01 12:00 notes<Dir>.txt", "notes<Dir>.txt", true},
    {"lrwxrwxrwx  1 ftp ftp 5 Jan 01 12:00 x -> /srv/<dir>", "/srv/<dir>", true},
    // The first character decides, white space not skipped.
    {"Desktop.ini", "Desktop.ini", true},
    {"data.csv", "data.csv", true},
    {" drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 indented", "indented", false},
    {"\xE3\x80\x80"
     "drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 wide",
     "wide", false},                                      // U+3000
    {"\xEF\xBD\x84rwx full-width", "full-width", false},  // U+FF44 upper-cases to U+FF24
    // White space is the 29 characters, in runs; none at the ends yields a field.
    {"-rw 1 a\xC2\xA0"
     "b",
     "b", false},  // U+00A0
    {"-rw 1 a\xE2\x80\x83\xE2\x80\xA9"
     "c  \t",
     "c", false},  // U+2003 U+2029
    {"-rw 1 a\xE2\x80\x8B"
     "b",
     "a\xE2\x80\x8B"
     "b",
     false},  // U+200B is no white space
    {"", "", false},
    {" \t \x0B\x0C", "", false},
    {"\xC2\x85\xE1\x9A\x80\xE3\x80\x80", "", false},
};

TEST(FtpListingTest, NamesAndDirectoryLines) {
  for (const Line& l : kLines) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(entry_name(l.line), l.name);
    if (*l.name != '\0') {
      EXPECT_EQ(is_directory_line(l.line), l.directory);
    }
  }
}

TEST(FtpListingTest, EntryPaths) {
  struct Case {
    const char* dir;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"/", "a", "/a"},
      {"//", "a", "/a"},
      {"/pub", "a", "/pub/a"},
      {"/pub///", "a", "/pub/a"},
      {"/pub//docs/", "b", "/pub//docs/b"},
      {"/pub/./x/..", "..", "/pub/./x/../.."},
      {"/a%20b", "c", "/a%20b/c"},
      {"/pub", "releases/v2", "/pub/releases/v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(entry_path(c.dir, c.name), c.path);
  }
}

}  // namespace
}  // namespace quorvel

// The crawl's string set against the standard one, on strings of every tail length.
#include "common/string_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel {
namespace {

TEST(StringSet, AgreesWithTheStandardSetAndIteratesInInsertionOrder) {
  std::mt19937 random(7);
  StringSet set;
  std::unordered_set<std::string> model;
  std::vector<std::string> order;
  // Short alphabets make repeats common; lengths cover every way the hash reads a tail,
  // and NUL bytes are text like any other.
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 40, '\0');
    for (char& c : text) c = "ab/\0"[random() % 4];
    const bool is_new = model.insert(text).second;
    if (is_new) order.push_back(text);
    ASSERT_EQ(set.insert(text), is_new) << i;
    ASSERT_TRUE(set.contains(text));
    std::string other = text + "x";
    ASSERT_EQ(set.contains(other), model.contains(other));
  }
  EXPECT_EQ(set.size(), model.size());
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), order);

  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(""));
  EXPECT_FALSE(set.contains(order.front()));
  EXPECT_TRUE(set.insert(order.front()));
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), std::vector{order.front()});
}

TEST(StringSet, NumbersItsEntriesAndNeverMovesTheirText) {
  StringSet set;
  std::vector<std::string> texts = {"", std::string(3 << 20, 'b'), "a"};  // one past a block
  for (int i = 0; i < 100000; ++i) texts.push_back("https://site.example/" + std::to_string(i));
  std::vector<std::string_view> views;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const StringSet::Inserted entry = set.insert_entry(texts[i]);
    ASSERT_TRUE(entry.added);
    ASSERT_EQ(entry.index, i);
    views.push_back(set[entry.index]);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(views[i], texts[i]);  // the bytes where they were when inserted
    ASSERT_EQ(set[static_cast<std::uint32_t>(i)].data(), views[i].data());
    const StringSet::Inserted again = set.insert_entry(texts[i]);
    ASSERT_FALSE(again.added);
    ASSERT_EQ(again.index, i);
  }
}

TEST(StringSet, HashSpreadsAddressesThatDifferLittle) {
  // Addresses of one site differ in a few bytes, anywhere: no two may share a hash.
  std::unordered_set<std::string> texts;
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string base = "https://site.example/docs/page-";
    base.resize(length, 'p');
    texts.insert(base);
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed = base;
      changed[at] ^= 1;
      texts.insert(changed);
    }
  }
  std::unordered_set<std::uint64_t> hashes;
  for (const std::string& text : texts) hashes.insert(hash_text(text));
  EXPECT_EQ(hashes.size(), texts.size());
}

}  // namespace
}  // namespace quorvel

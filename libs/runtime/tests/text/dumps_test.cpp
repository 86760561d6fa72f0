#include "runtime/text/dumps.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Dumps, PrintableDump) {
  EXPECT_EQ(dump_mem("", 0), "0b=?ASCII?Q?" "?=");  // split: "??=" would read as a trigraph
  EXPECT_EQ(dump_mem("a=\n", 3), "3b=?ASCII?Q?a===0A?=");
  const unsigned char edges[] = {31, 32, 126, 127, 0xFF, 0};
  EXPECT_EQ(dump_mem(edges, sizeof edges), "6b=?ASCII?Q?=1F ~=7F=FF=00?=");
}

TEST(Dumps, HexadecimalDumps) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(hex_dump_just_mem(bytes, 2, false), "0aff");
  EXPECT_EQ(hex_dump_just_mem(bytes, 2, true), "0AFF");
  EXPECT_EQ(hex_dump_mem(bytes, 2, false, false), "2 0aff");
  EXPECT_EQ(hex_dump_mem(bytes, 2, true, false), "00000002 0aff");
  EXPECT_EQ(hex_dump_mem(bytes, 0, true, true), "00000000 ");
  std::string big(300, 'x');
  EXPECT_EQ(hex_dump_mem(big.data(), big.size(), true, true).substr(0, 9), "0000012C ");
}

TEST(Dumps, WhiteSpace) {
  struct {
    const char* in;
    const char* trimmed;
    bool needs;
  } cases[] = {
      {"\tx ", "x", true}, {"x", "x", false}, {" \t\r\n\v\f", "", true}, {"", "", false},
      {"a b", "a b", false}, {"\x01x", "\x01x", false}, {"x\n", "x", true},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(need_trim_string(text), c.needs) << c.in;
    trim_string<char>(text);
    EXPECT_EQ(text, c.trimmed) << c.in;
  }
  char buffer[] = "a b\tc\nd";
  decorate_spaces(buffer, std::strlen(buffer));
  EXPECT_STREQ(buffer, "a_b_c_d");
}

TEST(Dumps, WordsAndDigits) {
  EXPECT_EQ(how_words("", ','), 0u);
  EXPECT_EQ(how_words("a", ','), 1u);
  EXPECT_EQ(how_words("a,", ','), 2u);
  EXPECT_EQ(how_words("a,,b", ','), 3u);
  const char* digits = "0123456789abcdefABCDEF";
  for (int i = 0; digits[i]; ++i) EXPECT_EQ(from_hex_dig(static_cast<unsigned char>(digits[i])), i < 16 ? i : i - 6);
  for (int c : {int{'g'}, int{'G'}, int{'/'}, int{':'}, int{'@'}, int{'`'}, int{' '}, 0, 0xB0})
    EXPECT_EQ(from_hex_dig(static_cast<unsigned char>(c)), -1) << c;
}

TEST(Dumps, RandomStrings) {
  const std::string alphabet = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
  std::set<std::size_t> lengths;
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    std::string s = "pre";
    random_string(s, i % 2 ? 8 : 16, i % 2 ? 16 : 8);
    ASSERT_EQ(s.substr(0, 3), "pre");
    lengths.insert(s.size() - 3);
    for (char c : s.substr(3)) {
      ASSERT_NE(alphabet.find(c), std::string::npos);
      seen.insert(c);
    }
  }
  EXPECT_EQ(*lengths.begin(), 8u);
  EXPECT_EQ(*lengths.rbegin(), 15u);
  EXPECT_GT(seen.size(), 55u);
  std::string exact, none, negative;
  random_string(exact, 5, 5);
  random_string(none, 0, 0);
  random_string(negative, -5, -2);
  EXPECT_EQ(exact.size(), 5u);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(negative.empty());
}

TEST(Dumps, WordForms) {
  EXPECT_STREQ(runtime::plural_suffix(0u, grammar_n::str_s, grammar_n::str_empty), "s");
  EXPECT_STREQ(runtime::plural_suffix(1, grammar_n::str_are, grammar_n::str_is), "is");
  EXPECT_STREQ(runtime::plural_suffix(2ul, grammar_n::str_ies, grammar_n::str_y), "ies");
  EXPECT_STREQ(grammar_n::str_was, "was");
  EXPECT_STREQ(grammar_n::str_were, "were");
  EXPECT_STREQ(grammar_n::str_has, "has");
  EXPECT_STREQ(grammar_n::str_have, "have");
}

}  // namespace

/*
 * Checks the rights set: its text form, which is a count followed by right and value pairs in
 * ascending order of right number. It also covers loading that form back, with its errors and the
 * log lines it writes, the binary form and the names of rights. Loading adds to what the set
 * already holds instead of clearing it, and a failed load keeps the entries read before the
 * failure.
 */
#include "protocol/rights/rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.h"
#include "runtime/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

TEST(Rights, TextFormRoundTripsInRightOrder) {
  rights::rights_t set;
  std::string out = "x";
  // store appends, so an empty set adds only its count, 0, after the x already there.
  set.store(out);
  EXPECT_EQ(out, "x0");

  set.emplace(22, 0);
  set.emplace(1, 1);
  set.emplace(18446744073709551615ull, 7);
  out.clear();
  set.store(out);
  // Entries come out sorted by right number, not in the order of emplace.
  EXPECT_EQ(out, "3 1 1 22 0 18446744073709551615 7");

  rights::rights_t back;
  back.emplace(5, 5);
  // The entry for right 5 survives the load.
  back.load(out);
  unsigned long long value = 99;
  EXPECT_TRUE(back.value_of(22, value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(back.value_of(5, value));
  EXPECT_EQ(value, 5u);
  // A right not in the set returns false and leaves value as it was, still 5.
  EXPECT_FALSE(back.value_of(2, value));
  EXPECT_EQ(value, 5u);
}

TEST(Rights, LoadErrors) {
  // A single trailing space is accepted, as the load of "1 6 1 " below shows, but two are not. The
  // count itself must fit in 32 bits, and 4294967297 is 2^32 + 1.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"1 5", "EOS before string detected"}, {"1 5 x", "unable to convert \"x\" to number"},
      {"1 5 1 9", "not at EOS after all"},   {"1 5 1  ", "not at EOS after all"},
      {"", "EOS before string detected"},    {" 0", "empty quotted string"},
      {"4294967297 5 1", "rights number 4294967297 out of the range of 32 bits"},
  };
  for (const auto& [text, message] : rows) {
    rights::rights_t set;
    EXPECT_EQ(error_text<exceptions_namespace::parse_exception>([&] { set.load(text); }), message) << text;
  }
  rights::rights_t set;
  EXPECT_THROW(set.load("1 5 1 9"), exceptions_namespace::parse_exception::shell);
  unsigned long long value = 0;
  EXPECT_TRUE(set.value_of(5, value));  // entries read before the error stay
  set.load("1 6 1 ");
  set.load("0");
  EXPECT_TRUE(set.value_of(6, value));
}

TEST(Rights, DuplicateRightWarnsAndReplaces) {
  kst_test::captured_lines log("CRIT,Runtime:DEBUG2");
  rights::rights_t set;
  // Right 500 appears twice; the later value, 0, wins, and the warning names both values.
  set.load("3 7 1 500 1 500 0");
  unsigned long long value = 9;
  ASSERT_TRUE(set.value_of(500, value));
  EXPECT_EQ(value, 0u);
  const std::vector<std::string> expected = {
      "Runtime db2 Serialized rights number is 3",
      "Runtime db2   right run_warden_mail                -> ON",
      "Runtime db2   right #500                           -> ON",
      "Runtime wrn Something went wrong because of duplicate right #500, now it is #0 but was #1",
      "Runtime db2   right #500                           -> OFF",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST(Rights, BinaryForm) {
  rights::rights_t set;
  std::string out;
  set.binary(out);
  EXPECT_EQ(out, std::string(4, '\0'));
  set.emplace(1, 1);
  set.emplace(0x0102030405060708ull, 2);
  out = "p";
  // The binary form appends a 4-byte little-endian count, then each right and value as 8-byte
  // little-endian numbers, in right order.
  set.binary(out);
  EXPECT_EQ(out, std::string("p\x02\0\0\0", 5) + std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 16) +
                     std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x02\0\0\0\0\0\0\0", 16));
}

TEST(Rights, Names) {
  EXPECT_EQ(rights::rights_t::find_name(1), "run_scanner");
  EXPECT_EQ(rights::rights_t::find_name(53), "uninstall");
  EXPECT_EQ(rights::rights_t::find_name(128), "run_appcontrol");
  // A number without a name comes back as # followed by the number.
  EXPECT_EQ(rights::rights_t::find_name(0), "#0");
  EXPECT_EQ(rights::rights_t::find_name(129), "#129");
  EXPECT_EQ(rights::rights_t::max_name_length(), 30u);
}

}  // namespace

/*
 * Tests reading runtime::big::number from text and writing it back as text. Strong parsing takes a
 * fixed base, or base 0 to choose the base from the prefix. Weak parsing accepts fractions and
 * exponents and keeps only the integer part. Output covers decimal into a string or char buffer
 * and hex with optional prefix and padding.
 */
#include "runtime/big/text.h"

#include "runtime/exceptions/kinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using runtime::lstr_t;
using runtime::big::number;

// Decimal text of n, appended to an empty string.
std::string decimal(const number& n) {
  std::string s;
  runtime::add_number_to_string(n, s);
  return s;
}

TEST(BigNumberText, StrongReadsAllBasesUpTo128Bits) {
  using runtime::number::strong;
  EXPECT_EQ(decimal(strong<number>(lstr_t("340282366920938463463374607431768211455"), 10)),
            "340282366920938463463374607431768211455");
  // With base 0, 0x selects hex and a leading 0 selects octal, so 017 reads as 15 and 08 is a
  // format error.
  EXPECT_TRUE(strong<number>(lstr_t("0xffffffffffffffffffffffffffffffff"), 0).eq(runtime::big::maximum));
  EXPECT_EQ(decimal(strong<number>(lstr_t("0x1f"), 0)), "31");
  EXPECT_EQ(decimal(strong<number>(lstr_t("017"), 0)), "15");
  EXPECT_EQ(decimal(strong<number>(lstr_t("+010"), 0)), "10");
  EXPECT_EQ(decimal(strong<number>(lstr_t("FF"), 16)), "255");
  // 2^64 is read exactly even though it needs more than 64 bits.
  EXPECT_EQ(decimal(strong<number>(lstr_t("18446744073709551616"), 10)), "18446744073709551616");
  // 2^128 wraps to 1 under the normalising word arithmetic.
  EXPECT_EQ(decimal(strong<number>(lstr_t("340282366920938463463374607431768211456"), 10)), "1");
}

TEST(BigNumberText, StrongRaisesLikeTheOtherTargets) {
  using runtime::number::strong;
  try {
    // A minus sign is rejected. The message gives the character, its code and a position counted
    // from 1.
    strong<number>(lstr_t("-5"), 10);
    ADD_FAILURE();
  } catch (const exceptions_namespace::number_format_exception::shell& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("invalid character '-' (0x2d) in \"", 0), 0u) << text;
    EXPECT_NE(text.find("number\" number \"-5\" at position 1"), std::string::npos) << text;
  }
  EXPECT_THROW(strong<number>(lstr_t(""), 10), exceptions_namespace::number_format_exception::shell);
  EXPECT_THROW(strong<number>(lstr_t("08"), 0), exceptions_namespace::number_format_exception::shell);
  // An unsupported base such as 7 raises BUG_exception rather than a format error.
  EXPECT_THROW(strong<number>(lstr_t("1"), 7), exceptions_namespace::BUG_exception::shell);
}

TEST(BigNumberText, WeakReadsFractionsAndExponents) {
  using runtime::number::weak;
  struct {
    const char* text;
    const char* value;
  } const cases[] = {
      {"1.5e3", "1500"},
      {"2,5", "2"},
      {"15.5e-1", "1"},
      {"-5", "5"},
      {"1e30", "1000000000000000000000000000000"},
      {"1.23456e3", "1234"},
      {"12345678901234567890123456789", "12345678901234567890123456789"},
      {"5e-40", "0"},
      {"99e-1", "9"},
  };
  // The exponent is applied before the fraction is cut off, so 1.23456e3 is 1234.56 and gives
  // 1234, and 5e-40 gives 0. The text -5 gives its magnitude.
  for (const auto& c : cases) EXPECT_EQ(decimal(weak<number>(lstr_t(c.text))), c.value) << c.text;
  // An exponent without digits and a second decimal point are both format errors.
  EXPECT_THROW(weak<number>(lstr_t("1e")), exceptions_namespace::number_format_exception::shell);
  EXPECT_THROW(weak<number>(lstr_t("1.2.3")), exceptions_namespace::number_format_exception::shell);
}

TEST(BigNumberText, DecimalAndHexText) {
  char buffer[48];
  std::memset(buffer, '#', sizeof buffer);
  // The char buffer form adds no terminator, so the byte after -1 keeps its #.
  runtime::add_number_to_string(number::from_word(1).minus(), buffer);
  EXPECT_EQ(std::string(buffer, 3), "-1#");
  EXPECT_EQ(decimal(number()), "0");
  std::string s = "n=";
  runtime::add_number_to_string(runtime::big::maximum, s);
  EXPECT_EQ(s, "n=340282366920938463463374607431768211455");
  // With both flags set, the output is 0x followed by 32 lowercase digits. With both clear,
  // maximum prints as 32 uppercase F with no prefix.
  EXPECT_EQ(runtime::hex::to_string(number::from_word(255), true, true), "0x000000000000000000000000000000ff");
  EXPECT_EQ(runtime::hex::to_string(runtime::big::maximum, false, false), std::string(32, 'F'));
}

}  // namespace

/*
 * Tests the runtime's number conversions: strict ("strong") integer parsing in a given radix,
 * lenient ("weak") parsing that also takes fractions and exponents and reports overflow through a
 * flag, hex text to number, numbers to decimal, floating and hex text, digit grouping, and the
 * append operators of str::stream. Errors are checked by their whole message through error_text,
 * which catches number_format_exception or BUG_exception and returns what(). Each conversion is
 * given the target type as a typeid, and the messages name that type, such as "long long" or
 * "unsigned long long".
 */
#include "runtime/text/number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/str_stream.h"
#include "text/error_text.h"

namespace {

using runtime::lstr_t;
namespace conv = runtime::number::conversion;
using nfe = exceptions_namespace::number_format_exception;

// Fixes the target type and its typeid for the strong conversion so cases only give text and
// radix.
long long strong_signed(const char* text, unsigned base) {
  return conv::strong::cvt<long long>(text, base, typeid(long long));
}

unsigned long long strong_unsigned(const char* text, unsigned base) {
  return conv::strong::cvt<unsigned long long>(text, base, typeid(unsigned long long));
}

TEST(NumberStrongTest, Values) {
  const struct {
    const char* text;
    unsigned base;
    long long value;
  } cases[] = {
      {"0x1f", 0, 31},
      {"0X1F", 0, 31},
      {"017", 0, 15},
      {"0", 0, 0},
      {"0x", 0, 0},
      {"-5", 0, -5},
      {"+7", 0, 7},
      {"+010", 0, 10},  // a signed text is decimal with base 0
      {"-", 10, 0},
      {"+", 0, 0},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"777", 8, 511},
      {"010", 10, 10},
      {"-9223372036854775808", 10, LLONG_MIN},
      {"18446744073709551617", 10, 1},  // wraps modulo 2^64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    EXPECT_EQ(strong_signed(c.text, c.base), c.value);
  }
  // The unsigned form accepts a leading '+' and reaches the full 64-bit maximum.
  EXPECT_EQ(strong_unsigned("18446744073709551615", 10), ULLONG_MAX);
  EXPECT_EQ(strong_unsigned("0xFFFFFFFFFFFFFFFF", 0), ULLONG_MAX);
  EXPECT_EQ(strong_unsigned("+12", 10), 12u);
  // The narrower results keep the low bits, without a range check.
  EXPECT_EQ(lstr_t("4294967297").toi(0), 1);
  EXPECT_EQ(lstr_t("4294967295").toi(10), -1);
}

TEST(NumberStrongTest, Errors) {
  const struct {
    const char* text;
    unsigned base;
    bool is_signed;
    const char* message;
  } cases[] = {
      {"", 0, true, "scanned number empty"},
      {"08", 0, true, "invalid character '8' (0x38) in \"long long\" number \"08\" at position 2"},
      {"0xfg", 0, true, "invalid character 'g' (0x67) in \"long long\" number \"0xfg\" at position 4"},
      {"-0x1", 0, true, "invalid character 'x' (0x78) in \"long long\" number \"-0x1\" at position 3"},
      {"0-1", 0, true, "invalid character '-' (0x2d) in \"long long\" number \"0-1\" at position 2"},
      {"0xff", 16, true, "invalid character 'x' (0x78) in \"long long\" number \"0xff\" at position 2"},
      {"+-5", 10, true, "invalid character '-' (0x2d) in \"long long\" number \"+-5\" at position 2"},
      {"-5", 10, false, "invalid character '-' (0x2d) in \"unsigned long long\" number \"-5\" at position 1"},
      {"12a", 10, false, "invalid character 'a' (0x61) in \"unsigned long long\" number \"12a\" at position 3"},
      {"18", 8, false, "invalid character '8' (0x38) in \"unsigned long long\" number \"18\" at position 2"},
      {"1\t", 10, true, "invalid character \\x09 in \"long long\" number \"1\t\" at position 2"},
      {"\xff", 10, true, "invalid character \\xff in \"long long\" number \"\xff\" at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_text<nfe>([&] { c.is_signed ? strong_signed(c.text, c.base) : strong_unsigned(c.text, c.base); }),
              c.message);
  }
}

// An unsupported radix throws BUG_exception, not number_format_exception, both from cvt and from
// toul.
TEST(NumberStrongTest, BadRadixIsAProgrammingError) {
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>([] { strong_signed("1", 7); }),
            "invalid conversion radix #7");
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>([] { lstr_t("1").toul(2); }),
            "invalid conversion radix #2");
}

// Fixes the target type for the weak conversion and passes the caller's overflow flag through.
long long weak_signed(const char* text, bool& overflow) {
  return conv::weak::cvt<long long>(text, typeid(long long), overflow);
}

TEST(NumberWeakTest, IntegerValues) {
  const struct {
    const char* text;
    long long value;
    bool overflow;
  } cases[] = {
      {"1.5e3", 1500, false},   {"2,5", 2, false},     {"15.5e-1", 1, false},      {"-3e2", -300, false},
      {"1e400", 0, true},       {"1e20", 0, true},     {"42", 42, false},          {"-", 0, false},
      {"+", 0, false},          {"1e+", 1, false},     {"1e-", 1, false},          {".5", 0, false},
      {"5.", 5, false},         {"1.23456e2", 123, false}, {"1.2e5", 120000, false}, {"999e-2", 9, false},
      {"-999e-2", -9, false},   {"1e-400", 0, false},  {"1e-25", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag starts opposite to the expected value, showing the call writes it in both
    // directions.
    bool overflow = !c.overflow;
    EXPECT_EQ(weak_signed(c.text, overflow), c.value);
    EXPECT_EQ(overflow, c.overflow);
  }
  const auto weak_unsigned = [](const char* text) {
    bool overflow = true;
    const unsigned long long v = conv::weak::cvt<unsigned long long>(text, typeid(unsigned long long), overflow);
    EXPECT_FALSE(overflow) << text;
    return v;
  };
  // The unsigned form takes the magnitude of a negative text without flagging overflow, and
  // "1.5e19" fits here though it exceeds long long.
  EXPECT_EQ(weak_unsigned("-5"), 5u);
  EXPECT_EQ(weak_unsigned("1e19"), 10000000000000000000ULL);
  EXPECT_EQ(weak_unsigned("1.5e19"), 15000000000000000000ULL);
  // The fraction adds the digits the exponent reaches; the ones beyond are cut off, even
  // when there are more than 64 bits can hold.
  EXPECT_EQ(weak_unsigned("0.12345678901234567890123e19"), 1234567890123456789ULL);
  EXPECT_EQ(weak_unsigned("7.000000000000000000000000000001"), 7u);
  // 123456789012 scaled by 10^-3 is 123456789.012, and the fraction is cut off.
  EXPECT_EQ(weak_unsigned("123456789012e-3"), 123456789u);
}

TEST(NumberWeakTest, Errors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "scanned number empty"},
      {"1e", "empty exponent in \"long long\" number \"1e\""},
      {"-E", "empty exponent in \"long long\" number \"-E\""},
      {"1.2.3", "invalid character '.' (0x2e) in \"long long\" number \"1.2.3\" at position 4"},
      {"1,2.3", "invalid character '.' (0x2e) in \"long long\" number \"1,2.3\" at position 4"},
      {"1e5.0", "invalid character '.' (0x2e) in \"long long\" number \"1e5.0\" at position 4"},
      {"1e+-5", "invalid character '-' (0x2d) in \"long long\" number \"1e+-5\" at position 4"},
      {"--1", "invalid character '-' (0x2d) in \"long long\" number \"--1\" at position 2"},
      {"0x10", "invalid character 'x' (0x78) in \"long long\" number \"0x10\" at position 2"},
      {"1 ", "invalid character ' ' (0x20) in \"long long\" number \"1 \" at position 2"},
      {"1\n", "invalid character \\x0a in \"long long\" number \"1\n\" at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool overflow = false;
    EXPECT_EQ(error_text<nfe>([&] { weak_signed(c.text, overflow); }), c.message);
  }
  // The message names the floating type as well, here float and long double.
  EXPECT_EQ(error_text<nfe>([] { runtime::number::weak<float>("1e"); }), "empty exponent in \"float\" number \"1e\"");
  EXPECT_EQ(error_text<nfe>([] { runtime::number::weak<long double>("x"); }),
            "invalid character 'x' (0x78) in \"long double\" number \"x\" at position 1");
}

TEST(NumberWeakTest, FloatingValues) {
  using runtime::number::weak;
  EXPECT_DOUBLE_EQ(weak<double>("1.5e-1"), 0.15);
  // Out-of-range values clamp to the largest finite double with their sign kept, while values too
  // small become 0; float clamps to its own largest finite value.
  EXPECT_EQ(weak<double>("1e400"), 1.7976931348623157e308);
  EXPECT_EQ(weak<double>("-1e400"), -1.7976931348623157e308);
  EXPECT_EQ(weak<double>("0e400"), 0.0);
  EXPECT_EQ(weak<double>("1e-400"), 0.0);
  EXPECT_EQ(weak<long double>("1e400"), static_cast<long double>(1.7976931348623157e308));
  EXPECT_EQ(weak<float>("1e39"), 3.4028235e38f);
  EXPECT_EQ(weak<float>("1e38"), 1e38f);
  EXPECT_DOUBLE_EQ(weak<double>("2,5"), 2.5);
  EXPECT_DOUBLE_EQ(weak<double>("-0.25"), -0.25);
  EXPECT_DOUBLE_EQ(weak<double>("12.5E+2"), 1250.0);
  EXPECT_DOUBLE_EQ(weak<double>("3.14159"), 3.14159);
  // Digits beyond a double's precision are rounded to the nearest double.
  EXPECT_DOUBLE_EQ(weak<double>("0.1234567890123456789012345678901234567890"), 0.12345678901234568);
  EXPECT_FLOAT_EQ(weak<float>("0.1"), 0.1f);
  EXPECT_EQ(weak<double>("-"), 0.0);
  // A text longer than any double still clamps.
  EXPECT_EQ(weak<double>(std::string(400, '9')), 1.7976931348623157e308);
}

TEST(NumberHexTest, HexStringToNum) {
  // Each digit shifts the value left four bits: "1aF" is 1·256 + 10·16 + 15 = 431, and letters of
  // either case count.
  EXPECT_EQ(runtime::hex_string_to_num("1aF"), 431u);
  EXPECT_EQ(runtime::hex_string_to_num("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(runtime::hex_string_to_num("123456789"), 0x23456789u);  // older digits shift out
  // An empty text or a bad byte throws with its own wording; the position is 1-based and no "0x"
  // prefix is accepted.
  EXPECT_EQ(error_text<nfe>([] { runtime::hex_string_to_num(""); }), "empty string");
  EXPECT_EQ(error_text<nfe>([] { runtime::hex_string_to_num("12g"); }),
            "illegal char 0x67 in string \"12g\" at position 3");
  EXPECT_EQ(error_text<nfe>([] { runtime::hex_string_to_num("0x1"); }),
            "illegal char 0x78 in string \"0x1\" at position 2");
}

// The string starts with "<" so each check shows the number is appended after existing text.
template <class T>
std::string appended(T value) {
  std::string s = "<";
  runtime::add_number_to_string(value, s);
  return s;
}

TEST(NumberToTextTest, DecimalAppenders) {
  // char and unsigned char are written as numbers, not as characters.
  EXPECT_EQ(appended(static_cast<char>(-128)), "<-128");
  EXPECT_EQ(appended(static_cast<unsigned char>(255)), "<255");
  EXPECT_EQ(appended(static_cast<short>(SHRT_MIN)), "<-32768");
  EXPECT_EQ(appended(static_cast<unsigned short>(65535)), "<65535");
  EXPECT_EQ(appended(INT_MIN), "<-2147483648");
  EXPECT_EQ(appended(0), "<0");
  EXPECT_EQ(appended(UINT_MAX), "<4294967295");
  EXPECT_EQ(appended(LONG_MIN), "<-9223372036854775808");
  EXPECT_EQ(appended(ULONG_MAX), "<18446744073709551615");
  EXPECT_EQ(appended(LLONG_MIN), "<-9223372036854775808");
  EXPECT_EQ(appended(ULLONG_MAX), "<18446744073709551615");

  char buf[32];
  std::memset(buf, '#', sizeof(buf));
  // The buffer form returns the digit count without the sign and writes no terminator, so the '#'
  // right after the digits survives.
  EXPECT_EQ(runtime::add_number_to_string(INT_MIN, buf), 10u);  // the sign is not counted
  EXPECT_EQ(std::string(buf, 12), "-2147483648#");
  EXPECT_EQ(runtime::add_number_to_string(0u, buf), 1u);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(runtime::add_number_to_string(ULLONG_MAX, buf), 20u);
  EXPECT_EQ(std::string(buf, 21), "18446744073709551615#");
  EXPECT_EQ(runtime::add_number_to_string(LLONG_MIN, buf), 19u);
  EXPECT_EQ(runtime::add_number_to_string(-5L, buf), 1u);
  EXPECT_EQ(std::string(buf, 2), "-5");

  EXPECT_EQ(runtime::number_to_string(0u), "0");
  EXPECT_EQ(runtime::number_to_string(4294967295u), "4294967295");
  EXPECT_EQ(runtime::number_to_string(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(runtime::number_to_string(static_cast<std::size_t>(7)), "7");
}

TEST(NumberToTextTest, FloatingAppenders) {
  // For the values shown, up to 1e20 is written with six decimals and from 1e21 in exponent form;
  // 1e20f prints the exact value of the float nearest 1e20.
  EXPECT_EQ(appended(1.5), "<1.500000");
  EXPECT_EQ(appended(1e21), "<1e+21");
  EXPECT_EQ(appended(-1e21), "<-1e+21");
  EXPECT_EQ(appended(1e20), "<100000000000000000000.000000");
  EXPECT_EQ(appended(std::nan("")), "<nan");
  EXPECT_EQ(appended(2.5f), "<2.500000");
  EXPECT_EQ(appended(1e20f), "<100000002004087734272.000000");  // the float nearest 1e20 still takes %f
  EXPECT_EQ(appended(1e21f), "<1e+21");
  EXPECT_EQ(appended(0.25L), "<0.250000");
  EXPECT_EQ(appended(1e30L), "<1e+30");
}

TEST(NumberToTextTest, HexTexts) {
  std::string s;
  // A pointer is written with "0x" and sixteen digits, upper case when the third argument is false
  // and lower case when true, and appended to the text already there.
  runtime::add_number_to_string(reinterpret_cast<const void*>(0xABCDEFull), s, false, false);
  EXPECT_EQ(s, "0x0000000000ABCDEF");
  runtime::add_number_to_string(reinterpret_cast<const void*>(0xABCDEFull), s, true, false);
  EXPECT_EQ(s, "0x0000000000ABCDEF0x0000000000abcdef");

  // The second argument picks lower case and the third the "0x" prefix; the digit count follows
  // the type, eight for 32 bits and sixteen for 64.
  EXPECT_EQ(runtime::hex::to_string(255u, true, true), "0x000000ff");
  EXPECT_EQ(runtime::hex::to_string(255u, false, false), "000000FF");
  EXPECT_EQ(runtime::hex::to_string(0xFEDCBA9876543210ULL, true, true), "0xfedcba9876543210");
  EXPECT_EQ(runtime::hex::to_string(255ULL, false, false), "00000000000000FF");
  EXPECT_EQ(runtime::hex::to_string(static_cast<uint64_t>(1), false, false), "0000000000000001");
}

TEST(NumberToTextTest, Grouping) {
  using runtime::numbers::produce_grouping;
  // Arguments are text, minimum width, group size, separator and fill. Groups are counted from the
  // right and the sign is grouped like a digit, giving "-'123'456". Padding goes on the left only
  // when the result is narrower than the width, and a group size of 0 adds no separators.
  EXPECT_EQ(produce_grouping("1234567", 0, 3, '\'', ' '), "1'234'567");
  EXPECT_EQ(produce_grouping("1234567", 12, 3, '\'', ' '), "   1'234'567");
  EXPECT_EQ(produce_grouping("123", 0, 3, '\'', ' '), "123");
  EXPECT_EQ(produce_grouping("123456", 0, 3, '\'', ' '), "123'456");
  EXPECT_EQ(produce_grouping("-123456", 0, 3, '\'', ' '), "-'123'456");
  EXPECT_EQ(produce_grouping("12345", 0, 2, ',', ' '), "1,23,45");
  EXPECT_EQ(produce_grouping("1234", 3, 3, '\'', '*'), "1'234");  // already wider
  EXPECT_EQ(produce_grouping("", 3, 3, '\'', '0'), "000");
  EXPECT_EQ(produce_grouping("1234", 6, 0, '\'', '0'), "001234");  // no group: no separators
  // to_grouped_string takes value, width and fill, and in these cases groups by three with '\''.
  EXPECT_EQ(runtime::numbers::to_grouped_string(5, 2, '0'), "05");
  EXPECT_EQ(runtime::numbers::to_grouped_string(-1234567, 0, ' '), "-1'234'567");
  EXPECT_EQ(runtime::numbers::to_grouped_string(INT_MIN, 0, ' '), "-2'147'483'648");
}

TEST(StrStreamTest, OperatorsAppend) {
  using namespace runtime::str::stream;
  std::string s;
  const std::string name = "file";
  // unsigned char is written as the number 200, and a null C string adds nothing.
  s << "read " << 42 << ' ' << name << " at " << lstr_t("pos", 3) << ' ' << -7LL << ' ' << 1.5 << ' '
    << static_cast<unsigned char>(200) << static_cast<const char*>(nullptr);
  EXPECT_EQ(s, "read 42 file at pos -7 1.500000 200");

  // append copies only the given count of bytes, and resize pads with NUL bytes when growing.
  internal::append(s, "xyz", 2);
  EXPECT_EQ(s.substr(s.size() - 2), "xy");
  internal::pop_back(s);
  EXPECT_EQ(s.back(), 'x');
  internal::resize(s, 3);
  EXPECT_EQ(s, "rea");
  internal::resize(s, 5);
  EXPECT_EQ(s, std::string("rea\0\0", 5));
  internal::reserve(s, 100);
  EXPECT_GE(s.capacity(), 100u);
}

}  // namespace

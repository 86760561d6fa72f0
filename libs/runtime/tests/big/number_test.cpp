/*
 * Tests runtime::big::number, a 128-bit value whose arithmetic on number operands reduces modulo
 * maximum (2^128 - 1), while word operands and shifts wrap at 2^128. They cover the all-ones
 * maximum, byte round trips through shifts, division and remainder, bitwise work over values of
 * different lengths, signed comparisons, copy and move, and hex dumps into small buffers. Failures
 * must raise bignum_exception naming the operation and leave OpenSSL's error queue empty.
 */
#include "runtime/big/number.h"

#include "runtime/exceptions/kinds.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

using runtime::big::maximum;
using runtime::big::number;

std::string dump(const number& n) {
  char buffer[256];
  n.dump(buffer, sizeof buffer);
  return buffer;
}

// 2^bits, built with the non-reducing shift of a number below the modulus.
number power_of_two(unsigned bits) {
  number n = number::from_word(1);
  // Shifts in steps of at most 16 bits. For example, 40 bits shifts by 16, 16 and 8, and 0 bits
  // returns 1.
  for (unsigned i = 0; i < bits; i += 16) n.lshift(std::min(16u, bits - i));
  return n;
}

// Expects bignum_exception "unable to complete '<operation>' operation because of ...".
template <typename F>
std::string expect_failure(F f, const char* operation) {
  // Returns the message so the caller can compare the full text. If f does not throw, a failure is
  // recorded and an empty string is returned; other exception types pass through.
  try {
    f();
  } catch (const exceptions_namespace::bignum_exception::shell& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(std::string("unable to complete '") + operation + "' operation because of ", 0), 0u)
        << text;
    return text;
  }
  ADD_FAILURE() << "no bignum_exception for " << operation;
  return {};
}

TEST(BigNumber, MaximumIsAllOnes) {
  EXPECT_EQ(maximum.word_value(), 0xFFFFFFFFu);
  // greatgreat acts as a right shift here: 96 keeps the top 32 bits, and 128 leaves nothing.
  EXPECT_TRUE(maximum.greatgreat(96).eq(0xFFFFFFFFu));
  EXPECT_TRUE(maximum.greatgreat(128).is_zero());
  EXPECT_EQ(dump(maximum), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
}

TEST(BigNumber, SixteenBytesRoundTripThroughShiftsAndOr) {
  const std::array<std::uint8_t, 16> all_ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::array<std::uint8_t, 16> address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0x00, 0x01};
  for (const auto& bytes : {all_ones, address}) {
    number n;
    // Each byte is shifted in from the right, most significant first. Reading back takes the low
    // byte and shifts right, filling the array from index 15 down.
    for (std::uint8_t b : bytes) n.lshift(8).bor(number::from_word(b));
    if (bytes == all_ones) {
      EXPECT_TRUE(n.eq(maximum));
    }
    std::array<std::uint8_t, 16> back{};
    for (int i = 15; i >= 0; --i) {
      back[i] = static_cast<std::uint8_t>(n.word_value());
      n.rshift(8);
    }
    EXPECT_EQ(back, bytes);
  }
}

TEST(BigNumber, LeftShiftsWrapModuloMaximum) {
  // Shifting 2^127 left once gives 2^128, which is 1 modulo 2^128 - 1. Doubling 2^126 does not
  // wrap.
  EXPECT_TRUE(power_of_two(127).lshift(1).eq(1u));
  EXPECT_TRUE(power_of_two(126).lshift(1).eq(power_of_two(127)));
  EXPECT_TRUE(power_of_two(127).lessless(1).eq(1u));
  // dump prints 32-bit words starting from the lowest, each as eight hex digits. 2^32 + 5 has low
  // word 5 and high word 1.
  EXPECT_EQ(dump(power_of_two(32).add(5u)), "0000000500000001");
}

TEST(BigNumber, NumberOperandsReduceModuloMaximumWhileWordsNormalise) {
  number almost(maximum);
  almost.subone();  // 2^128 - 2
  number a(almost);
  EXPECT_TRUE(a.add(number::from_word(1)).is_zero());  // 2^128 - 1 mod M = 0
  number b(almost);
  EXPECT_TRUE(b.add(1u).eq(maximum));  // the maximum itself stays
  number c(maximum);
  EXPECT_TRUE(c.add(1u).eq(1u));       // 2^128 is reduced
  number d;
  EXPECT_TRUE(d.sub(number::from_word(1)).eq(almost));  // 0 - 1 never goes negative

  number r;
  // Products reduce as well: (2^128 - 1) * 2 is a multiple of the modulus, and 2^128 leaves 1.
  number::mul(r, maximum, number::from_word(2));
  EXPECT_TRUE(r.is_zero());
  number::exp(r, number::from_word(2), number::from_word(128));
  EXPECT_TRUE(r.eq(1u));
  // 10^20 does not fit in 64 bits, so the power is checked against four multiplications by 10^5.
  number::exp(r, number::from_word(10), number::from_word(20));
  number e = number::from_word(100000);
  e.mul(100000u).mul(100000u).mul(100000u);
  EXPECT_TRUE(r.eq(e));
}

TEST(BigNumber, DivisionAndRemainder) {
  // 2^100 + 7 divided by 2^20 gives exactly 2^80, because the remainder 7 is dropped.
  number n = power_of_two(100).add(7u);
  number q(n);
  q.div(number::from_word(1u << 20));
  EXPECT_TRUE(q.eq(power_of_two(80)));
  number m(n);
  EXPECT_TRUE(m.rem(number::from_word(1u << 20)).eq(7u));
  EXPECT_TRUE(number(n).rem(10u).eq(3u));  // 2^100 ends in 6
  EXPECT_TRUE(number::from_word(1000).div(7u).eq(142u));
  number r;
  // The static form writes 1000 mod 7 = 6 into r.
  number::rem(r, number::from_word(1000), number::from_word(7));
  EXPECT_TRUE(r.eq(6u));
}

TEST(BigNumber, BitwiseWorkOverTheLongerValue) {
  const number big = power_of_two(64).add(0xF0u);
  number x(big);
  EXPECT_TRUE(x.band(number::from_word(0xFF)).eq(0xF0u));
  number y(big);
  // bor keeps the longer value's high word 1 from 2^64, and the low word becomes 0xF0 | 0x0F =
  // 0xFF.
  EXPECT_EQ(dump(y.bor(number::from_word(0x0F))), "000000FF0000000000000001");
  number z(big);
  EXPECT_EQ(dump(z.bxor(big)), "0");
  // neg complements only the value's own words: 1 becomes FFFFFFFE, zero stays zero, and 2^32
  // complements both of its words.
  EXPECT_EQ(dump(number::from_word(1).neg()), "FFFFFFFE");
  EXPECT_TRUE(number().neg().is_zero());
  EXPECT_EQ(dump(power_of_two(32).neg()), "FFFFFFFFFFFFFFFE");
}

TEST(BigNumber, ComparisonsAreSigned) {
  const number one = number::from_word(1);
  // minus is arithmetic negation, and less compares as signed, so -1 is below zero.
  const number minus_one = one.minus();
  EXPECT_TRUE(minus_one.less(number()));
  EXPECT_TRUE(one.great(minus_one));
  EXPECT_TRUE(one.greateq(one) && one.lesseq(one) && one.eq(one));
  EXPECT_TRUE(minus_one.neq(1u));
  EXPECT_TRUE(minus_one.minus().eq(one));
}

TEST(BigNumber, CopyMoveSwapAssign) {
  number a = number::from_word(42);
  number b(a);
  b.addone();
  EXPECT_TRUE(a.eq(42u));
  number c(std::move(b));
  EXPECT_TRUE(c.eq(43u));
  a.swap(c);
  EXPECT_TRUE(a.eq(43u) && c.eq(42u));
  a.assign(7u);
  c.assign(a);
  EXPECT_TRUE(c.eq(7u));
  b = c;  // a moved-from number can be assigned again
  EXPECT_TRUE(b.eq(7u));
}

TEST(BigNumber, DumpTruncatesToTheBuffer) {
  char buffer[4];
  // dump writes at most size - 1 characters plus the terminator: four bytes hold three digits, and
  // a size of 1 leaves an empty string.
  number().dump(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "0");
  number::from_word(0xABCDEF12).dump(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "ABC");
  number::from_word(5).dump(buffer, 1);
  EXPECT_STREQ(buffer, "");
}

TEST(BigNumber, FailuresNameTheOperation) {
  // Earlier OpenSSL errors are cleared so that the normalize failure reads unknown error and the
  // final check sees only what these calls leave behind.
  ERR_clear_error();
  number zero;
  EXPECT_EQ(expect_failure([&] { zero.subone(); }, "normalize"),
            "unable to complete 'normalize' operation because of unknown error");
  // Division by zero fails in both the number form and the word form, and each names its own
  // operation.
  expect_failure([] { number::from_word(5).div(number()); }, "div");
  expect_failure([] { number::from_word(5).rem(number()); }, "rem");
  expect_failure([] { number::from_word(5).rem(0u); }, "mod_word");
  expect_failure([] { number::from_word(5).div(0u); }, "div_word");
  EXPECT_EQ(ERR_peek_error(), 0u) << "the message drains OpenSSL's queue";
}

}  // namespace

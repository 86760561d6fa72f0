/*
 * Checks timegap_t, a signed count of 10 ns ticks built from a number and a unit code. Codes -9 to
 * -1 are powers of ten of a second down to the nanosecond, 0 is the second, and 1, 2 and 3 are the
 * minute, hour and day. The four-number constructor takes seconds, minutes, hours and days.
 * get(unit, n) reads the gap in a unit, and toString and toShortString replace the text they are
 * given rather than appending to it.
 */
#include "runtime/time/timegap.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"

namespace {

using runtime::timegap_t;

struct duration_case {
  timegap_t gap;
  std::int64_t ticks;
  const char* text;
  const char* short_text;
};

TEST(Timegap, ConstructionAndTexts) {
  const duration_case cases[] = {
      {timegap_t(1, 3), 8640000000000, "1-00:00:00.000", "1-00:00:00.000"},
      {timegap_t(15, -9), 1, "00:00:00.000", "00.000"},
      {timegap_t(4, 3, 2, 1), 9378400000000, "1-02:03:04.000", "1-02:03:04.000"},
      {timegap_t(5123, -3), 512300000, "00:00:05.123", "05.123"},
      {timegap_t(65123, -3), 6512300000, "00:01:05.123", "01:05.123"},
      {timegap_t(3723004, -3), 372300400000, "01:02:03.004", "01:02:03.004"},
      {timegap_t(0, 0), 0, "00:00:00.000", "00.000"},
      {timegap_t(1, 2), 360000000000, "01:00:00.000", "01:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gap.ticks, c.ticks) << c.text;
    // The text starts as "old" to show that both calls replace it.
    std::string text = "old";
    c.gap.toString(text);
    EXPECT_EQ(text, c.text);
    // toShortString drops leading zero hours and minutes but always keeps seconds and
    // milliseconds.
    c.gap.toShortString(text);
    EXPECT_EQ(text, c.short_text);
  }
  EXPECT_EQ(timegap_t(-15, -9).ticks, -1);
  // Negative durations: a minus sign and the text of the magnitude.
  std::string text;
  timegap_t(-65123, -3).toShortString(text);
  EXPECT_EQ(text, "-01:05.123");
}

TEST(Timegap, EveryUnitScales) {
  const std::int64_t per_unit[] = {1,         10,         100,        1000,         10000,        100000,
                                   1000000,   10000000,   100000000,  6000000000,   360000000000, 8640000000000};
  for (int unit = -8; unit <= 3; ++unit) {
    // per_unit[unit + 8] is the size of a unit in ticks: unit 0 is 100000000 ticks, and unit 1 is
    // sixty times that.
    EXPECT_EQ(timegap_t(7, unit).ticks, 7 * per_unit[unit + 8]) << unit;
    EXPECT_EQ(timegap_t(7, unit).get(unit, 0), 7) << unit;
  }
  EXPECT_EQ(timegap_t(20, -9).get(-9, 0), 20);
}

TEST(Timegap, GetReducesWithinTheLargerUnit) {
  const timegap_t g(4, 3, 2, 1);
  // g is one day and 2:03:04. With n = 0, get gives the whole count in the unit (26 hours); with n
  // = 1 it reduces within the next unit (2 hours of the day).
  EXPECT_EQ(g.get(2, 1), 2);
  EXPECT_EQ(g.get(3, 0), 1);
  EXPECT_EQ(g.get(2, 0), 26);
  EXPECT_EQ(g.get(1, 1), 3);
  EXPECT_EQ(g.get(0, 1), 4);
  // 150000 ticks is 1.5 ms, and the whole count in milliseconds is 1.
  EXPECT_EQ(timegap_t(150000, -8).get(-3, 0), 1);
  // For decimal units n counts digits: 5.123 s in milliseconds with n = 3 is taken modulo 1000,
  // which keeps 123.
  EXPECT_EQ(timegap_t(5123, -3).get(-3, 3), 123);
  // The remainder keeps the value's sign.
  EXPECT_EQ(timegap_t(-5123, -3).get(-3, 3), -123);
  // Below the tick there is nothing left; beyond the day the modulus grows tenfold a step.
  EXPECT_EQ(timegap_t(19, -9).get(-9, 1), 0);
  EXPECT_EQ(timegap_t(123, 3).get(3, 1), 3);
  EXPECT_EQ(timegap_t(123, 3).get(3, 2), 23);
  // For 123 days, n = 1 keeps 3 and n = 2 keeps 23, while a modulus larger than the value keeps
  // all 123.
  EXPECT_EQ(timegap_t(123, 3).get(3, 400), 123);

  timegap_t::timeparts_t parts{};
  g.time(parts);
  EXPECT_EQ(parts.hours, 2);
  EXPECT_EQ(parts.minutes, 3);
  EXPECT_EQ(parts.seconds, 4);
  EXPECT_EQ(parts.milliseconds, 0);
  timegap_t().time(parts);
  EXPECT_EQ(parts.hours + parts.minutes + parts.seconds + parts.milliseconds, 0);
}

TEST(Timegap, GetroundGivesOneForAShortNonZeroGap) {
  // getround gives at least one unit, with the gap's sign, for any nonzero gap: 5 ticks is far
  // below a millisecond yet gives 1. A gap of 250000 ticks, 2.5 ms, gives 2.
  EXPECT_EQ(timegap_t::from_ticks(5).getround(-3, 0), 1);
  EXPECT_EQ(timegap_t::from_ticks(-5).getround(-3, 0), -1);
  EXPECT_EQ(timegap_t::from_ticks(0).getround(-3, 0), 0);
  EXPECT_EQ(timegap_t::from_ticks(250000).getround(-3, 0), 2);
}

TEST(Timegap, UnknownUnitsRaise) {
  for (int unit : {4, -10, 100}) {
    try {
      // The constructor raises invalid_time_unit_exception naming the unit, while get with the
      // same codes raises a BUG_exception.
      timegap_t g(1, unit);
      FAIL() << unit;
    } catch (const exceptions_namespace::invalid_time_unit_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), "invalid time unit " + std::to_string(unit));
    }
    EXPECT_THROW(timegap_t(1, 0).get(unit, 0), exceptions_namespace::BUG_exception::shell);
  }
}

TEST(Timegap, ArithmeticAndOrder) {
  const timegap_t a(2, 0);
  const timegap_t b(500, -3);
  // 2 s plus 0.5 s is 250000000 ticks.
  EXPECT_EQ((a + b).ticks, 250000000);
  EXPECT_EQ((a - b).get(-3, 0), 1500);
  EXPECT_LT(b, a);
  EXPECT_TRUE(timegap_t::infinite().is_infinite());
  // The infinite gap is stored as INT64_MAX ticks.
  EXPECT_EQ(timegap_t::infinite().ticks, INT64_MAX);
}

}  // namespace

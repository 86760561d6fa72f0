/*
 * Checks the 15-minute week map: how a day, hour and minute become one of 672 points; how single
 * points and the whole map are set, cleared and tested; its text form of one '0' or '1' per point;
 * and its bitwise operators. Errors are compared by the text of the BUG exception they raise.
 */
#include "protocol/timemap/timemap.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

using map_t = network::proto::timemap::impl<15>;
using bug = exceptions_namespace::BUG_exception;

TEST(WeekMap, Points) {
  // Each point is day * 96 + hour * 4 + minute / 15. For example, 3, 12, 44 gives 288 + 48 + 2 =
  // 338, and 6, 23, 59 gives the last point, 671.
  const std::vector<std::tuple<int, int, int, int>> rows = {{0, 0, 0, 0},     {0, 0, 14, 0},   {0, 0, 15, 1},
                                                            {6, 23, 59, 671}, {1, 2, 30, 106}, {3, 12, 44, 338}};
  for (const auto& [day, hour, minute, point] : rows) EXPECT_EQ(map_t::calc_point(day, hour, minute), point);
  const std::vector<std::tuple<int, int, int, std::string>> errors = {
      {7, 0, 0, "invalid day 7"},    {-1, 0, 0, "invalid day -1"},    {0, 24, 0, "invalid hour 24"},
      {0, -5, 0, "invalid hour -5"}, {0, 0, 60, "invalid minute 60"}, {0, 0, -1, "invalid minute -1"}};
  for (const auto& [day, hour, minute, message] : errors)
    EXPECT_EQ(error_text<bug>([&] { map_t::calc_point(day, hour, minute); }), message);

  // The false argument starts the map with every point clear; the default constructor sets them
  // all, as TextForm shows.
  map_t map(false);
  map.set(671);
  map.set(1, 2, 30);
  EXPECT_TRUE(map.is_set(671));
  EXPECT_TRUE(map.is_set(106));
  // Day 1, hour 2, minute 45 is point 107, next to the 106 just set.
  EXPECT_TRUE(map.is_clear(1, 2, 45));
  // Minute 31 falls in the same quarter as minute 30, so this clears point 106.
  map.clear(1, 2, 31);
  EXPECT_TRUE(map.is_clear(106));
  EXPECT_EQ(error_text<bug>([&] { map.set(672); }), "point 672 greater than 672 limit");
  // The point is unsigned, so -1 arrives as 4294967295.
  EXPECT_EQ(error_text<bug>([&] { map.is_set(-1); }), "point 4294967295 greater than 672 limit");
  EXPECT_EQ(error_text<bug>([&] { map.clear(1000); }), "point 1000 greater than 672 limit");
}

TEST(WeekMap, TextForm) {
  EXPECT_EQ(map_t().to_string(), std::string(672, '1'));
  EXPECT_EQ(map_t(false).to_string(), std::string(672, '0'));

  const map_t first("1");
  EXPECT_TRUE(first.is_set(0));
  EXPECT_EQ(first.to_string(), "1" + std::string(671, '0'));
  EXPECT_EQ(map_t(runtime::lstr_t("01")).to_string(), "01" + std::string(670, '0'));
  // These spellings of not-a-number and infinity, in either case and with either sign, set every
  // point.
  for (const char* all : {"nan", "INF", "-Nan", "+inf"}) EXPECT_TRUE(map_t(all).is_set()) << all;
  EXPECT_TRUE(map_t("").is_clear());
  EXPECT_TRUE(map_t(static_cast<const char*>(nullptr)).is_clear());

  std::string text;
  // Because 7 and 5 share no factor, this sets every fifth point, starting at 0.
  for (int p = 0; p < 672; ++p) text += (p * 7 % 5 == 0) ? '1' : '0';
  const map_t mixed(text);
  std::string out = ">";
  // This overload appends to the text already in `out`.
  mixed.to_string(out);
  EXPECT_EQ(out, ">" + text);
  EXPECT_EQ(map_t(mixed.to_string()), mixed);

  EXPECT_EQ(error_text<bug>([] { map_t m(std::string(673, '0').c_str()); }), "map length 673 greater than 672 limit");
  map_t partial(false);
  // The '2' at position 4 is refused and shown by its hex code, yet the four '1's before it stay
  // applied, as the next line shows.
  EXPECT_EQ(error_text<bug>([&] { partial.init("11112"); }), "invalid character %32 at position 4");
  EXPECT_EQ(partial.to_string(), "1111" + std::string(668, '0'));
  EXPECT_EQ(error_text<bug>([&] { partial.init(runtime::lstr_t("\xff", 1)); }), "invalid character %ff at position 0");
}

TEST(WeekMap, WholeMapOperations) {
  map_t one_clear;
  // The default map is all set, so one cleared point leaves it neither all set nor all clear.
  one_clear.clear(300);
  EXPECT_FALSE(one_clear.is_set());
  EXPECT_FALSE(one_clear.is_clear());
  map_t one_set(false);
  one_set.set(300);
  EXPECT_FALSE(one_set.is_clear());

  EXPECT_EQ(~one_clear, one_set);
  EXPECT_TRUE((~map_t(false)).is_set());
  EXPECT_TRUE((one_clear ^ one_clear).is_clear());
  EXPECT_TRUE((one_clear | one_set).is_set());
  EXPECT_TRUE((one_clear & one_set).is_clear());
  map_t copy = one_set;
  copy |= one_clear;
  EXPECT_TRUE(copy.is_set());
  copy &= one_set;
  EXPECT_EQ(copy, one_set);
  copy ^= one_set;
  EXPECT_NE(copy, one_set);
  EXPECT_TRUE(copy.is_clear());
  // The bool overload fills the whole map with the given value, so true sets every point.
  copy.clear(true);
  EXPECT_TRUE(copy.is_set());
}

}  // namespace

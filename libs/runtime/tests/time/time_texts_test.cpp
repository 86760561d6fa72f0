/*
 * Checks the text helpers that print gaps, second counts, byte sizes and weekday names. Each table
 * pairs an input with its exact text, and a loop runs every row through the helper. The helpers
 * that read the clock are checked only on the leading characters of their text, which the seconds
 * spent during the run cannot change.
 */
#include "runtime/time/time_texts.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "runtime/time/timers.h"

namespace {

using runtime::timegap_t;

TEST(TimeTexts, ElapsedTime) {
  const struct {
    timegap_t gap;
    const char* text;
  } cases[] = {
      {timegap_t(0, 0), "00.000"},
      {timegap_t(500, -3), "00.500"},
      {timegap_t(59999, -3), "59.999"},
      {timegap_t(65, 0), "01:05.000"},
      {timegap_t(1, 2), "01:00:00.000"},
      {timegap_t(5, 0, 0, 1), "1-00:00:05.000"},
      {timegap_t(3, 3), "3-00:00:00.000"},
      {timegap_t::infinite(), "never"},
  };
  // Fields start from the largest nonzero one: ss.mmm under a minute, then mm:ss.mmm, then
  // hh:mm:ss.mmm, then days-hh:mm:ss.mmm. An infinite gap reads "never".
  for (const auto& c : cases) EXPECT_EQ(runtime::elapsed_time(c.gap), c.text);

  const runtime::timestamp_t an_hour_ago = runtime::timestamp_t::now() - timegap_t(1, 2);
  // Given a timestamp, elapsed_time prints the gap from it to now.
  EXPECT_EQ(runtime::elapsed_time(an_hour_ago).substr(0, 6), "01:00:");
}

TEST(TimeTexts, FormatUptimeAppends) {
  std::string out = "up ";
  // format_uptime appends to out and drops the milliseconds; hours always show, and days show only
  // when nonzero.
  runtime::utils::common::format_uptime(timegap_t(4, 0, 0, 123), out);
  EXPECT_EQ(out, "up 23-00:00:04");
  out.clear();
  runtime::utils::common::format_uptime(timegap_t(4, 0), out);
  EXPECT_EQ(out, "00:00:04");
  out.clear();
  runtime::utils::common::format_uptime(timegap_t(7, 6, 5, 0), out);
  EXPECT_EQ(out, "05:06:07");
}

TEST(TimeTexts, SecondCounts) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00"}, {59, "00:59"}, {3600, "01:00:00"}, {3725, "01:02:05"}, {86400, "1-00:00"}, {86405, "1-00:05"},
               {90061, "1-01:01:01"}};
  for (const auto& c : cases) {
    // str_time shows mm:ss and adds hours and days only when they are nonzero. For example, 86405
    // is one day and 5 seconds, giving 1-00:05.
    EXPECT_EQ(str_time(c.seconds), c.text);
    EXPECT_EQ(wstr_time(c.seconds), std::wstring(c.text, c.text + std::string(c.text).size()));
  }
  // system() counts 10 ns ticks from 0001-01-01, so dividing by 100000000 gives seconds.
  // Subtracting 62135596800, which is 719162 days, counts them from 1970 instead, the unit
  // time_string takes.
  const long now = static_cast<long>(runtime::timers::system() / 100000000 - 62135596800ull);
  EXPECT_EQ(time_string(now - 3725).substr(0, 6), "01:02:");
  // A time in the future prints as zero.
  EXPECT_EQ(time_string(now + 1000), "00:00");
}

TEST(TimeTexts, Kilobytes) {
  const struct {
    std::uint64_t bytes;
    bool b;
    const char* text;
  } cases[] = {
      {0, false, "0B"},        {1023, false, "1023B"},    {1024, false, "1K"},       {1100, false, "1K"},
      {1126, false, "1.1K"},   {1536, true, "1.5KB"},     {2047, false, "1.10K"},    {1048576, true, "1MB"},
      {0, true, "0B"},         {3u << 30, false, "3G"},   {1ull << 40, false, "1T"}, {1ull << 50, false, "1P"},
      {1ull << 60, true, "1EB"}, {UINT64_MAX, false, "15.10E"},
  };
  for (const auto& c : cases) {
    // Sizes scale by 1024 with one letter per step, and b adds a B after the letter. The digit
    // after the point is the remainder in the next smaller unit divided by 100. For example, 1126
    // is 1K and 102 bytes, giving 1.1K, while 1100 leaves 76 and prints 1K.
    EXPECT_EQ(runtime::kilobytes(c.bytes, c.b), c.text) << c.bytes;
  }
  EXPECT_EQ(runtime::wkilobytes(1536, true), L"1.5KB");
}

TEST(TimeTexts, Weekdays) {
  // Names match in any case, as the full name or its first two or three letters; four letters or
  // an empty text give -1.
  EXPECT_EQ(string_to_wday("MONDAY"), 0);
  EXPECT_EQ(string_to_wday("mo"), 0);
  EXPECT_EQ(string_to_wday("Mond"), -1);
  EXPECT_EQ(string_to_wday("sun"), 6);
  EXPECT_EQ(string_to_wday("We"), 2);
  EXPECT_EQ(string_to_wday(""), -1);
  EXPECT_EQ(string_to_wday(L"tHuRsDaY"), 3);
  EXPECT_EQ(string_to_wday(L"Fri"), 4);
  EXPECT_EQ(string_to_wday(L"Frid"), -1);
  const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int d = 0; d < 7; ++d) {
    EXPECT_STREQ(wday_to_string(d), names[d]);
    EXPECT_EQ(string_to_wday(names[d]), d);
  }
  // Numbers outside 0 to 6 give the text Error.
  EXPECT_STREQ(wday_to_string(7), "Error");
  EXPECT_STREQ(wday_to_string(-1), "Error");
}

}  // namespace

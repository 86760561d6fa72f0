/*
 * Checks timestamp_t, a count of 10 ns ticks from 0001-01-01, in each of its texts and parsers,
 * and checks the stream operators of the time types. Three forms are each written and parsed: the
 * 17 digits yyyymmddhhmmssmmm, the readable form and the RFC 1123 form. The tests check exact
 * ticks, the error text of each failing parse, and that every written text reads back to the value
 * rounded down to its precision. Tick 0 stands for no time: it writes as all zeros and its date
 * parts are zero.
 */
#include "runtime/time/timestamp.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/lstr.h"
#include "runtime/time/localtime.h"
#include "runtime/time/time_stream.h"
#include "text/error_text.h"

namespace {

using runtime::timestamp_t;

constexpr std::int64_t k_sample_ticks = 6375279089678900000;  // 2021-03-31 12:34:56.789 UTC

TEST(Timestamp, SampleTimeInEveryForm) {
  const timestamp_t t = timestamp_t::from_ticks(k_sample_ticks);
  EXPECT_EQ(static_cast<std::string>(t), "20210331123456789");
  // db_timestamp is the same 17 digits as one number.
  EXPECT_EQ(t.db_timestamp(), 20210331123456789ull);
  EXPECT_EQ(t.weekday(), 2);
  // Seconds since 1970-01-01 UTC.
  EXPECT_EQ(t.unixtime(), 1617194096u);
  // The Julian day number of the date.
  EXPECT_EQ(t.jdn(), 2459305);
  std::string rfc = "Date: ";
  // rfc1123_date appends to the text it is given, while toReadableString returns a new string.
  t.rfc1123_date(rfc);
  EXPECT_EQ(rfc, "Date: Wed, 31 Mar 2021 12:34:56 GMT");
  EXPECT_EQ(t.toReadableString(true), "2021-03-31 12:34:56.789");
  EXPECT_EQ(t.toReadableString(false), "2021-03-31 12:34:56");

  timestamp_t::dateparts_t d{};
  t.date(d);
  EXPECT_EQ(d.year, 2021);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 31);
  int day = 0, year = 0;
  // The pointer form fills only the parts asked for; passing nullptr skips the month.
  t.date(&day, nullptr, &year);
  EXPECT_EQ(day, 31);
  EXPECT_EQ(year, 2021);

  // The 17-digit text parses back to the exact ticks.
  EXPECT_EQ(timestamp_t(std::string("20210331123456789")).ticks(), k_sample_ticks);
}

TEST(Timestamp, ZeroValue) {
  const timestamp_t zero;
  EXPECT_EQ(static_cast<std::string>(zero), "00000000000000000");
  EXPECT_EQ(zero.unixtime(), 0u);
  EXPECT_EQ(zero.weekday(), 0);
  // d starts at 1, 1, 1 so that zeroing it shows.
  timestamp_t::dateparts_t d{1, 1, 1};
  zero.date(d);
  EXPECT_EQ(d.year + d.month + d.day, 0);
  for (const char* text : {"00000000000000000", "0", ""}) EXPECT_EQ(timestamp_t(std::string(text)).ticks(), 0) << text;
}

TEST(Timestamp, CalendarRoundTripsAcrossTheYears) {
  // 0001-01-01, the Unix epoch, the 2038 limit of 32-bit time and far beyond it.
  const struct {
    const char* digits;
    std::int64_t days;
    int weekday;
  } cases[] = {
      {"00010101000000001", 0, 0},        {"19700101000000000", 719162, 3}, {"20380119031408000", 744017, 1},
      {"20000229235959999", 730178, 1},   {"29001231000000000", 1059202, 4}, {"16010101000000000", 584388, 0},
  };
  // Days are ticks divided by 8640000000000, the ticks in a day. 0001-01-01 is written with 1 ms
  // because tick 0 itself writes as all zeros. 1970-01-01 is day 719162, a Thursday (3), and
  // 1601-01-01 is a Monday (0).
  for (const auto& c : cases) {
    const timestamp_t t{std::string(c.digits)};
    EXPECT_EQ(t.ticks() / 8640000000000, c.days) << c.digits;
    EXPECT_EQ(t.weekday(), c.weekday) << c.digits;
    EXPECT_EQ(static_cast<std::string>(t), c.digits);
  }
}

TEST(Timestamp, FieldsRollOverAndYearZeroMeansThisYear) {
  // Fields past their range carry into the next field: 32 January is 1 February, and month 13 is
  // January of the following year.
  EXPECT_EQ(timestamp_t(std::string("20210132000000000")), timestamp_t(std::string("20210201000000000")));
  EXPECT_EQ(timestamp_t(std::string("20211301000000000")), timestamp_t(std::string("20220101000000000")));

  // Year 0000 in the text stands for the current year.
  const timestamp_t ides{std::string("00000315120000000")};
  timestamp_t::dateparts_t now{}, d{};
  timestamp_t::now().date(now);
  ides.date(d);
  EXPECT_EQ(d.year, now.year);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 15);
  // The written text carries the resolved year, so only the part after it is compared.
  EXPECT_EQ(static_cast<std::string>(ides).substr(4), "0315120000000");
}

TEST(Timestamp, SeventeenDigitErrors) {
  // The text must have exactly 17 characters. The position counts from 0, so #16 is the
  // seventeenth character, the x.
  EXPECT_EQ(error_text<exceptions_namespace::timestamp_format_exception>([] { timestamp_t t(std::string("2021033112345678")); }),
            "not timestamp \"2021033112345678\" because of 17 digits expected, not 16");
  EXPECT_EQ(error_text<exceptions_namespace::timestamp_format_exception>([] { timestamp_t t(std::string("2021033112345678x")); }),
            "not timestamp \"2021033112345678x\" because of digits expected, not \"x\" (0x78) at position #16");
}

TEST(Timestamp, UnixTimeIsClamped) {
  // unixtime clamps to 0 ... 0x7FFFFFFF. Times before 1970 give 0, and times from 2038-01-19
  // 03:14:07 on give the 32-bit maximum.
  EXPECT_EQ(timestamp_t(std::string("19691231235959000")).unixtime(), 0u);
  EXPECT_EQ(timestamp_t(std::string("20380119031407000")).unixtime(), 0x7FFFFFFFu);
  EXPECT_EQ(timestamp_t(std::string("20380119031408000")).unixtime(), 0x7FFFFFFFu);
  EXPECT_EQ(timestamp_t(std::string("21000101000000000")).unixtime(), 0x7FFFFFFFu);
}

TEST(Timestamp, AddMonthes) {
  timestamp_t::dateparts_t d{2021, 1, 31};
  // add_monthes carries into the year in both directions and leaves the day as it is, so 31
  // January less a month is 31 December 2020.
  d.add_monthes(-1);
  EXPECT_EQ(d.year, 2020);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 31);
  d = {2021, 11, 5};
  // Month 11 plus 14 is 25, which is two years on in month 1.
  d.add_monthes(14);
  EXPECT_EQ(d.year, 2023);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 5);
  d = {2021, 12, 1};
  d.add_monthes(-12);
  EXPECT_EQ(d.year, 2020);
  EXPECT_EQ(d.month, 12);
  d = {2021, 6, 1};
  // June less six months is month 0, which becomes December of the year before.
  d.add_monthes(-6);
  EXPECT_EQ(d.year, 2020);
  EXPECT_EQ(d.month, 12);
}

TEST(Timestamp, Arithmetic) {
  const timestamp_t t = timestamp_t::from_ticks(k_sample_ticks);
  const runtime::timegap_t day(1, 3);
  // Adding one day moves the date to 1 April and leaves the time unchanged.
  EXPECT_EQ(static_cast<std::string>(t + day), "20210401123456789");
  EXPECT_EQ(((t + day) - t).ticks, day.ticks);
  EXPECT_TRUE(timestamp_t::infinite().is_infinite());
  const timestamp_t now = timestamp_t::now();
  EXPECT_GT(now, t);
}

}  // namespace

namespace {

using runtime::lstr_t;

TEST(TimestampParse, ReadableForms) {
  timestamp_t t = timestamp_t::from_ticks(5);
  // fromReadableString takes yyyy-mm-dd hh:mm:ss with an optional .mmm. Without it the
  // milliseconds are 0, which is 78900000 ticks less.
  t.fromReadableString("2021-03-31 12:34:56.789");
  EXPECT_EQ(t.ticks(), k_sample_ticks);
  t.fromReadableString("2021-03-31 12:34:56");
  EXPECT_EQ(t.ticks(), k_sample_ticks - 78900000);

  // Each failure raises timestamp_format_exception, whose text names the input and the reason.
  EXPECT_EQ(error_text<exceptions_namespace::timestamp_format_exception>([] { timestamp_t().fromReadableString("2021/03/31 12:34:56"); }),
            "unable convert string \"2021/03/31 12:34:56\" to timestamp because of unknown delimiter /");
  EXPECT_EQ(error_text<exceptions_namespace::timestamp_format_exception>([] { timestamp_t().fromReadableString("2021-03-31 12:34:56."); }),
            "unable convert string \"2021-03-31 12:34:56.\" to timestamp because of is has invalid length");
  const std::string bad_digit = error_text<exceptions_namespace::timestamp_format_exception>([] { timestamp_t().fromReadableString("2021-0x-31 12:34:56"); });
  // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, leaving the rest of
  // it open.
  EXPECT_EQ(bad_digit.rfind("unable convert string \"2021-0x-31 12:34:56\" to timestamp because of invalid character 'x'", 0),
            0u)
      << bad_digit;

  // The reason travels with the error.
  try {
    timestamp_t().fromReadableString("2021-03-31T12:34:56");
    FAIL();
  } catch (const exceptions_namespace::timestamp_format_exception::shell& e) {
    // The reason is kept as a chained exception of its own, reached through the shell.
    ASSERT_TRUE(e.get_sh().ptr->reason().ptr);
    EXPECT_STREQ(e.get_sh().ptr->reason().ptr->what(), "unknown delimiter T");
  }

  // A failed parse leaves 0.
  t = timestamp_t::from_ticks(5);
  EXPECT_THROW(t.fromReadableString("garbage"), exceptions_namespace::timestamp_format_exception::shell);
  EXPECT_EQ(t.ticks(), 0);
}

TEST(TimestampParse, Rfc1123) {
  const std::int64_t whole_seconds = k_sample_ticks - 78900000;
  // The trailing GMT is optional, and the time holds whole seconds: the sample less its 789 ms.
  EXPECT_EQ(timestamp_t(lstr_t("Wed, 31 Mar 2021 12:34:56 GMT")).ticks(), whole_seconds);
  EXPECT_EQ(timestamp_t(lstr_t("Wed, 31 Mar 2021 12:34:56")).ticks(), whole_seconds);
  // The weekday word is not checked, extra spaces are skipped, and Ma is taken as March.
  EXPECT_EQ(timestamp_t(lstr_t("Xyz,   31 Ma 2021 12:34:56")).ticks(), whole_seconds);
  std::string round_trip;
  // A valid date written back gives the same text.
  timestamp_t(lstr_t("Sun, 06 Nov 1994 08:49:37 GMT")).rfc1123_date(round_trip);
  EXPECT_EQ(round_trip, "Sun, 06 Nov 1994 08:49:37 GMT");

  const struct {
    const char* text;
    const char* message;
  } errors[] = {
      {"Wed, 31 Mar 2021 12:34:56 UTC",
       "expected word \"GMT\" or nothing at \"UTC\" in \"Wed, 31 Mar 2021 12:34:56 UTC\""},
      {"31 Mar 2021 12:34:56 GMT", "expected week day at \"31 Mar 2021 12:34:56 GMT\" in \"31 Mar 2021 12:34:56 GMT\""},
      {"Wed, 31 Mars 2021 12:34:56", "invalid month at \"Mars\" in \"Wed, 31 Mars 2021 12:34:56\""},
      {"Wed, 31 Mar", "expected month at \"Mar\" in \"Wed, 31 Mar\""},
      {"Wed, 31 Mar 2021 12:34", "expected minutes number at \"34\" in \"Wed, 31 Mar 2021 12:34\""},
      {"Wed, 31", "expected day number at \"31\" in \"Wed, 31\""},
  };
  // Each message names the part expected, the rest of the text where parsing stopped, and the
  // whole input.
  for (const auto& e : errors) {
    EXPECT_EQ(error_text<exceptions_namespace::timestamp_format_exception>([&] { timestamp_t t{lstr_t(e.text)}; }), e.message);
  }
  const std::string bad_number = error_text<exceptions_namespace::timestamp_format_exception>([] { timestamp_t t{lstr_t("Wed, 3x Mar 2021 12:34:56")}; });
  EXPECT_EQ(bad_number.rfind("invalid day number \"3x\" before \"Mar 2021 12:34:56\" in \"Wed, 3x Mar 2021 12:34:56\" "
                             "because of invalid character 'x'",
                             0),
            0u)
      << bad_number;
}

TEST(TimestampParse, DatesOutsideTheRangeAndFieldsOutOfTheirsAreRefused) {
  using format_error = exceptions_namespace::timestamp_format_exception;
  const struct {
    const char* text;
    const char* message;
  } rfc[] = {
      {",1 Jan 2924 0:0:0", "date out of range in \",1 Jan 2924 0:0:0\""},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "date out of range in \"Fri, 31 Dec 9999 23:59:59 GMT\""},
      {"Wed, 32 Mar 2021 12:34:56", "invalid day number \"32\" before \"Mar 2021 12:34:56\" in \"Wed, 32 Mar 2021 12:34:56\" "
                                    "because of out of range 1...31"},
      {"Wed, 0 Mar 2021 12:34:56", "invalid day number \"0\" before \"Mar 2021 12:34:56\" in \"Wed, 0 Mar 2021 12:34:56\" "
                                   "because of out of range 1...31"},
      {"Wed, 31 Mar 2021 24:00:00", "invalid hours number \"24\" before \"00:00\" in \"Wed, 31 Mar 2021 24:00:00\" "
                                    "because of out of range 0...23"},
      {"Wed, 31 Mar 2021 12:60:00", "invalid minutes number \"60\" before \"00\" in \"Wed, 31 Mar 2021 12:60:00\" "
                                    "because of out of range 0...59"},
      {"Wed, 31 Mar 2021 12:34:61", "invalid seconds number \"61\" before \"\" in \"Wed, 31 Mar 2021 12:34:61\" "
                                    "because of out of range 0...60"},
      {"Wed, 31 Mar 4294967297 12:34:56", "invalid year number \"4294967297\" before \"12:34:56\" in "
                                          "\"Wed, 31 Mar 4294967297 12:34:56\" because of out of range -9999...9999"},
      {"Wed, 31  2021 12:34:56", "invalid month at \"\" in \"Wed, 31  2021 12:34:56\""},
  };
  // Ticks reach only about 2922 years on each side of 0001-01-01, since INT64_MAX / 8640000000000
  // is about 1067519 days; so years 2924 and 9999 are out of range. Each field is checked against
  // its own range, with seconds allowed up to 60. The year number is checked against -9999...9999
  // before the date range is.
  for (const auto& e : rfc) {
    timestamp_t t = timestamp_t::from_ticks(5);
    EXPECT_EQ(error_text<format_error>([&] { t = timestamp_t{lstr_t(e.text)}; }), e.message);
  }
  // The 17-digit parser refuses the same range, and a minus sign ahead of the digits gives a
  // negative year.
  EXPECT_EQ(error_text<format_error>([] { timestamp_t t(std::string("29240101000000000")); }),
            "not timestamp \"29240101000000000\" because of date out of range");
  EXPECT_EQ(error_text<format_error>([] { timestamp_t t(std::string("-29230101000000000")); }),
            "not timestamp \"-29230101000000000\" because of date out of range");
  timestamp_t t = timestamp_t::from_ticks(5);
  EXPECT_EQ(error_text<format_error>([&] { t.fromReadableString("9999-12-31 23:59:59.999"); }),
            "unable convert string \"9999-12-31 23:59:59.999\" to timestamp because of date out of range");
  // The failed fromReadableString leaves 0, not the 5 ticks set before it.
  EXPECT_EQ(t.ticks(), 0);
}

TEST(TimestampParse, EveryTextWrittenReadsBack) {
  // A text carries whole milliseconds (RFC 1123: whole seconds): it reads back as the value
  // rounded down to them.
  const auto down = [](std::int64_t ticks, std::int64_t unit) {
    // Rounds down toward minus infinity, negatives included. For ticks -1 and unit 100000, (-1 %
    // 100000 + 100000) % 100000 is 99999, so the result is -100000.
    return ticks - (ticks % unit + unit) % unit;
  };
  // The ends of the range (less the part of a second below the lowest whole one), both sides
  // of 0001-01-01 and a time before it within its day.
  const std::int64_t values[] = {INT64_MAX - 1, INT64_MIN + 100000000, -1, 0, 1, -8640000000000 - 100000, k_sample_ticks};
  for (const std::int64_t ticks : values) {
    const timestamp_t t = timestamp_t::from_ticks(ticks);
    // The 17-digit and readable texts keep milliseconds, which are 100000 ticks.
    EXPECT_EQ(timestamp_t{static_cast<std::string>(t)}.ticks(), down(ticks, 100000)) << static_cast<std::string>(t);
    timestamp_t readable;
    readable.fromReadableString(t.toReadableString(true));
    EXPECT_EQ(readable.ticks(), down(ticks, 100000)) << t.toReadableString(true);
    if (ticks == 0) continue;  // no time at all: its RFC 1123 text names no day
    std::string rfc;
    t.rfc1123_date(rfc);
    // RFC 1123 keeps whole seconds, which are 100000000 ticks.
    EXPECT_EQ(timestamp_t(lstr_t(rfc)).ticks(), down(ticks, 100000000)) << rfc;
  }
  // One tick before 0001-01-01 writes as the last millisecond of 31 December of year -1, with the
  // minus sign first.
  EXPECT_EQ(static_cast<std::string>(timestamp_t::from_ticks(-1)), "-00011231235959999");
  std::string rfc;
  timestamp_t::from_ticks(-1).rfc1123_date(rfc);
  EXPECT_EQ(rfc, "Sun, 31 Dec -0001 23:59:59 GMT");
}

TEST(TimeStream, TimeTypesAppendTheirTexts) {
  using namespace runtime::str::stream;
  std::string out = "at ";
  // The stream operator appends each value's text: the timestamp in readable form and the gap in
  // short form. The localtime_t appears in its 17-digit local form, two hours ahead of UTC because
  // its offset is -2 hours.
  out << timestamp_t::from_ticks(k_sample_ticks) << " took " << runtime::timegap_t(65123, -3) << " local "
      << runtime::localtime_t(timestamp_t::from_ticks(k_sample_ticks), runtime::timegap_t(-2, 2));
  EXPECT_EQ(out, "at 2021-03-31 12:34:56.789 took 01:05.123 local 20210331143456789");
}

}  // namespace

/*
 * Checks localtime_t, a timestamp paired with a UTC offset, against POSIX TZ rules, and also
 * checks the raw clocks in runtime::timers. The zone tests set TZ through zone_guard and build
 * each localtime_t with timegap_t::infinite() as its offset. The results show that such a value
 * takes its offset from the process zone for that instant, while a finite offset is kept as given.
 * Offsets follow the POSIX sign, so three hours east of Greenwich is -3 hours and is written
 * "+0300". The guard calls tzset after every change of TZ so that the C library's zone follows it.
 */
#include "runtime/time/localtime.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/time/timers.h"

namespace {

using runtime::localtime_t;
using runtime::timegap_t;
using runtime::timestamp_t;

// Ticks count 10 ns steps from 0001-01-01, and this value falls in day 737879.
const timestamp_t k_sample = timestamp_t::from_ticks(6375279089678900000);  // 2021-03-31 12:34:56.789 UTC

// Sets TZ for the scope of one test and puts the old value back.
class zone_guard {
 public:
  explicit zone_guard(const char* zone) {
    // Only a TZ that is set gets saved; otherwise old_ stays empty and the destructor unsets TZ
    // rather than setting it to some text.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~zone_guard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Localtime, ThreeHoursEastOfGreenwich) {
  zone_guard zone("XXX-3");
  const localtime_t t(k_sample, timegap_t::infinite());
  // Local time is UTC less the offset, so 12:34:56 UTC less -3 hours gives the 15:34:56 that each
  // text below shows.
  EXPECT_EQ(t.offset.ticks, timegap_t(-3, 2).ticks);
  std::string zone_text;
  t.rfc1123_timezone(zone_text);
  EXPECT_EQ(zone_text, "+0300");
  std::string rfc;
  t.rfc1123_date(rfc);
  EXPECT_EQ(rfc, "Wed, 31 Mar 2021 15:34:56 +0300");
  // The 17-digit form, like the readable one, shows local time rather than UTC.
  EXPECT_EQ(static_cast<std::string>(t), "20210331153456789");
  EXPECT_EQ(t.toReadableString(true), "2021-03-31 15:34:56.789");
  EXPECT_EQ(t.get(2, 1), 15);
  // Weekdays count from Monday as 0, so Wednesday is 2.
  EXPECT_EQ(t.weekday(), 2);
  // toString prints the whole days since 0001-01-01, then the local time of day.
  EXPECT_EQ(t.toString(), "737879-15:34:56.789");
  timestamp_t::dateparts_t d{};
  timegap_t::timeparts_t tp{};
  t.date(d, tp);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(tp.hours, 15);
}

TEST(Localtime, UtcAndWestOfGreenwich) {
  {
    zone_guard zone("UTC0");
    const localtime_t t(k_sample + timegap_t(1, 0), timegap_t::infinite());
    EXPECT_EQ(t.offset.ticks, 0);
    std::string zone_text;
    t.rfc1123_timezone(zone_text);
    EXPECT_EQ(zone_text, "+0000");
  }
  {
    zone_guard zone("XXX+5:30");
    const localtime_t t(k_sample + timegap_t(2, 0), timegap_t::infinite());
    // Five and a half hours west is a positive offset: the arguments are seconds, minutes, hours
    // and days. It is written with a minus sign.
    EXPECT_EQ(t.offset.ticks, timegap_t(0, 30, 5, 0).ticks);
    std::string zone_text;
    t.rfc1123_timezone(zone_text);
    EXPECT_EQ(zone_text, "-0530");
  }
}

TEST(Localtime, OffsetFollowsDaylightSavingAndWorksBeyond2038) {
  zone_guard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const localtime_t winter(timestamp_t(std::string("20210115120000000")), timegap_t::infinite());
  // get(2, 0) is the whole offset counted in hours.
  EXPECT_EQ(winter.offset.get(2, 0), -1);
  // Adding a gap recomputes the offset for the new instant: 180 days after 15 January falls in
  // summer time. Subtracting them again brings back winter time.
  localtime_t summer = winter + timegap_t(180, 3);
  EXPECT_EQ(summer.offset.get(2, 0), -2);
  summer -= timegap_t(180, 3);
  EXPECT_EQ(summer.offset.get(2, 0), -1);
  // The zone rule still applies in 2100, past the limit of a 32-bit time_t.
  const localtime_t late(timestamp_t(std::string("21000701120000000")), timegap_t::infinite());
  EXPECT_EQ(late.offset.get(2, 0), -2);
}

TEST(Localtime, GivenOffsetIsKept) {
  // A finite offset is used as given, with no zone lookup; here it is -90 minutes.
  const localtime_t t(k_sample, timegap_t(-90, 1));
  EXPECT_EQ(t.offset.get(1, 0), -90);
  const localtime_t other(k_sample + timegap_t(1, 2), timegap_t(-90, 1));
  // The difference of two localtime_t values is the gap between their instants: one hour, or 60
  // minutes.
  EXPECT_EQ((other - t).get(1, 0), 60);
}

TEST(Localtime, SleepUntil) {
  // An infinite time gives an infinite gap left.
  EXPECT_TRUE(localtime_t(timestamp_t::infinite(), timegap_t()).sleep().is_infinite());
  const localtime_t soon(timestamp_t::now() + timegap_t(1, 2), timegap_t::infinite());
  const timegap_t left = soon.sleep();
  // The gap left is one hour less the time spent since now(). The ten seconds of slack allow for a
  // slow run.
  EXPECT_GT(left.get(0, 0), 3590);
  EXPECT_LE(left.get(0, 0), 3600);
  const localtime_t now;
  // A default localtime_t is the present, so nothing is left.
  EXPECT_LE(now.sleep().ticks, 0);
}

}  // namespace

namespace {

TEST(Timers, ClocksMove) {
  const std::uint64_t s1 = runtime::timers::steady();
  const std::uint64_t w1 = runtime::timers::system();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The bounds read steady() as nanoseconds (5 ms is 5000000) and system() as 10 ns ticks (5 ms is
  // 500000).
  EXPECT_GE(runtime::timers::steady() - s1, 5000000u);
  EXPECT_GE(runtime::timers::system() - w1, 500000u);
  EXPECT_GT(runtime::timers::process_cpu(), 0u);
  EXPECT_GT(runtime::timers::thread_cpu(), 0u);
  // The thread's time is read first: the process's, read after it, has had time to grow.
  const std::uint64_t thread = runtime::timers::thread_cpu();
  EXPECT_GE(runtime::timers::process_cpu(), thread);
}

}  // namespace

// A point of time in UTC in ticks of 10 nanoseconds since 0001-01-01 00:00:00 UTC on the
// proleptic Gregorian calendar. The calendar arithmetic is 64-bit throughout, so no limit of
// the C library's time_t applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/time/timegap.h"

namespace runtime {

class lstr_t;

// A point of time in UTC: the duration since 0001-01-01 00:00:00 UTC. Years have no year 0
// (the year before 1 is -1).
class timestamp_t {
 public:
  struct dateparts_t {
    int year;
    int month;
    int day;
    // Moves by `count` months; the day is left as it is and may exceed the month's length.
    void add_monthes(int count) noexcept;
  };

  timegap_t value;

  constexpr timestamp_t() noexcept = default;
  constexpr explicit timestamp_t(timegap_t since_epoch) noexcept : value(since_epoch) {}
  // The 17-digit text YYYYMMDDhhmmssmmm (a year before 1 with a minus sign ahead); empty or "0"
  // gives 0. Fields beyond their ranges roll over; a date outside what a timestamp holds
  // (about the years -2921 ... 2923) is refused, as by the other readers.
  explicit timestamp_t(const std::string& digits17);
  // An RFC 1123 date: "Wed, 31 Mar 2021 12:34:56 GMT" (the zone word may be left out); day,
  // hours, minutes and seconds must lie within their ranges.
  explicit timestamp_t(const lstr_t& rfc1123);

  static constexpr timestamp_t from_ticks(std::int64_t ticks) noexcept {
    return timestamp_t(timegap_t::from_ticks(ticks));
  }
  static constexpr timestamp_t infinite() noexcept { return from_ticks(infinite_ticks); }
  // The current UTC time.
  static timestamp_t now() noexcept;
  constexpr std::int64_t ticks() const noexcept { return value.ticks; }
  constexpr bool is_infinite() const noexcept { return value.ticks == infinite_ticks; }

  // The 17-digit text; 17 zeros for the value 0. Every text written reads back to the value
  // written, a year before 1 with its sign.
  operator std::string() const;  // NOLINT: the text form travels as a plain string
  void date(dateparts_t& parts) const noexcept;
  void date(int* day, int* month, int* year) const noexcept;
  // The 17-digit text as a number.
  std::uint64_t db_timestamp() const noexcept;
  // Parses "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD hh:mm:ss.mmm" (with the date delimiter).
  void fromReadableString(const std::string& text);
  std::string toReadableString(bool with_milliseconds) const;
  long jdn() const noexcept;
  // 0 Monday ... 6 Sunday.
  int weekday() const noexcept;
  // Seconds since 1970-01-01 UTC, clamped to 0 ... 0x7FFFFFFF.
  unsigned unixtime() const noexcept;
  // Appends "Wed, 31 Mar 2021 12:34:56".
  void rfc1123_basic_date(std::string& out) const;
  // Appends the basic date and " GMT".
  void rfc1123_date(std::string& out) const;

  constexpr auto operator<=>(const timestamp_t&) const noexcept = default;
  constexpr timestamp_t& operator+=(timegap_t g) noexcept {
    value += g;
    return *this;
  }
  constexpr timestamp_t& operator-=(timegap_t g) noexcept {
    value -= g;
    return *this;
  }
  friend constexpr timestamp_t operator+(timestamp_t t, timegap_t g) noexcept { return t += g; }
  friend constexpr timestamp_t operator-(timestamp_t t, timegap_t g) noexcept { return t -= g; }
  friend constexpr timegap_t operator-(timestamp_t a, timestamp_t b) noexcept { return a.value - b.value; }
};

}  // namespace runtime

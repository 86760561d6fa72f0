// Helpers shared by the time code.
#pragma once

#include <cstdint>
#include <string>

namespace runtime::time_detail {

inline constexpr int k_min_unit = -9;
inline constexpr int k_max_unit = 3;
inline constexpr std::int64_t k_ticks_per_second = 100000000;
inline constexpr std::int64_t k_ticks_per_day = 8640000000000;
// Days from 0001-01-01 back to the origin of the Julian day numbers.
inline constexpr std::int64_t k_jdn_of_day_zero = 1721426;
// Seconds from 0001-01-01 to 1970-01-01.
inline constexpr std::int64_t k_unix_epoch_seconds = 62135596800;

// Ticks per unit; raises invalid_time_unit_exception for a unit outside -9 ... 3 (and gives
// 1 for -9, which callers treat on their own).
std::int64_t ticks_per_unit(int unit);

// Appends `value` modulo 10^width as exactly `width` decimal digits.
void put_digits(std::string& out, std::uint64_t value, unsigned width);

std::uint64_t magnitude(std::int64_t value) noexcept;

// Whole days, rounded toward minus infinity, so that a time before 0001-01-01 falls on the
// day it lies in.
inline std::int64_t floor_days(std::int64_t ticks) noexcept {
  std::int64_t d = ticks / k_ticks_per_day;
  if (ticks % k_ticks_per_day < 0) --d;
  return d;
}

// Days from 0001-01-01 to a calendar date by Fliegel and Van Flandern's day number (every
// division truncating toward zero). The year has a year 0 here; fields beyond their ranges roll
// over. Exact in 64 bits for any fields of 32 bits.
inline std::int64_t calendar_days(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  const std::int64_t a = (month - 14) / 12;
  const std::int64_t jdn = (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
                           (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
  return jdn - k_jdn_of_day_zero;
}
// Ticks of a calendar date and time (the caller keeps them within 64 bits).
inline std::int64_t calendar_ticks(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                   std::int64_t minute, std::int64_t second) noexcept {
  return ((calendar_days(year, month, day) * 24 + hour) * 60 + minute) * 6000000000LL + second * k_ticks_per_second;
}
// The duration text [D-][HH:][MM:]SS.mmm of `ticks` (hours and minutes always when not
// `shorten`); a negative duration is a minus sign and the text of its magnitude.
void duration_text(std::int64_t ticks, bool shorten, std::string& out);

}  // namespace runtime::time_detail

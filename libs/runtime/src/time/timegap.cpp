/*
 * Keeps a duration as signed ticks of 10 nanoseconds and converts it to and from counts of the
 * units -9 to 3, whose sizes come from ticks_per_unit. get reads a unit count, optionally only the
 * part below a larger unit, and time() builds clock fields from it. duration_text writes the text
 * behind toString and toShortString. put_digits and magnitude are the formatting helpers shared
 * with the other time code.
 */
#include "runtime/time/timegap.h"

#include <cstdint>

#include "runtime/exceptions/kinds.h"
#include "time/units.h"

namespace runtime {

namespace time_detail {

// table[unit + 8] maps unit -8 to one tick, 0 to 10^8 ticks (a second), and 1, 2 and 3 to a
// minute, an hour and a day.
std::int64_t ticks_per_unit(int unit) {
  static constexpr std::int64_t table[] = {1,           10,           100,           1000,
                                           10000,       100000,       1000000,       10000000,
                                           100000000,   6000000000,   360000000000,  8640000000000};
  if (unit < k_min_unit || unit > k_max_unit) {
    exceptions_namespace::invalid_time_unit_exception::raise("invalid time unit %d", unit);
  }
  // Unit -9 (nanoseconds) is a tenth of a tick; callers treat it on their own.
  return unit == k_min_unit ? 1 : table[unit + 8];
}

// Digits are filled from the right, so the value is taken modulo 10^width and padded with zeros.
// For example, 7 at width 2 gives "07" and 123 gives "23". The width is at most 20, the buffer's
// size.
void put_digits(std::string& out, std::uint64_t value, unsigned width) {
  char buffer[20];
  for (unsigned i = width; i > 0; --i) {
    buffer[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, width);
}

std::uint64_t magnitude(std::int64_t value) noexcept {
  // The negation is done in unsigned arithmetic, so INT64_MIN yields 2^63, which no signed value
  // holds.
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

}  // namespace time_detail

using time_detail::magnitude;
using time_detail::put_digits;
using time_detail::ticks_per_unit;

timegap_t::timegap_t(std::int64_t value, int unit) {
  const std::int64_t per_unit = ticks_per_unit(unit);
  // Nanoseconds are divided by 10, truncating toward zero. Other units are multiplied in unsigned
  // arithmetic, so an overflow wraps. For example, 5 of unit 1 gives 30000000000 ticks.
  ticks = unit == time_detail::k_min_unit
              ? value / 10
              : static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * static_cast<std::uint64_t>(per_unit));
}

// Days, hours and minutes are folded into minutes at 6*10^9 ticks each, and seconds are added at
// 10^8 ticks each. Fields need not lie in range: 90 seconds gives 9*10^9 ticks.
timegap_t::timegap_t(int seconds, int minutes, int hours, int days) noexcept
    : ticks(((static_cast<std::int64_t>(days) * 24 + hours) * 60 + minutes) * 6000000000LL +
            static_cast<std::int64_t>(seconds) * 100000000LL) {}

// Without steps, this is the whole gap in unit, truncated toward zero. With steps, the ticks are
// first reduced modulo the unit that lies steps above, so get(1, 1) is the minutes within the
// hour.
std::int64_t timegap_t::get(int unit, unsigned steps) const {
  const std::int64_t per_unit = ticks_per_unit(unit);
  std::int64_t v = ticks;
  if (steps != 0) {
    const std::int64_t index = static_cast<std::int64_t>(unit) + steps;
    if (index < -8) return 0;
    // Beyond the day every further step makes the modulus ten times larger; once it no
    // longer fits, every value is its own remainder.
    std::uint64_t modulus;
    bool fits = true;
    if (index <= time_detail::k_max_unit) {
      modulus = static_cast<std::uint64_t>(ticks_per_unit(static_cast<int>(index)));
    } else {
      modulus = static_cast<std::uint64_t>(ticks_per_unit(time_detail::k_max_unit));
      // Each step past unit 3 multiplies the modulus by ten until another step would leave the
      // int64 range.
      for (std::int64_t i = time_detail::k_max_unit; i < index && fits; ++i) {
        if (modulus > static_cast<std::uint64_t>(INT64_MAX) / 10) fits = false;
        else modulus *= 10;
      }
    }
    // C++ % keeps the sign of ticks, so a negative gap yields negative parts.
    if (fits) v %= static_cast<std::int64_t>(modulus);
  }
  // Unit -9 has a per-unit size of 1, so its count is ten times the ticks instead of a division.
  if (unit == time_detail::k_min_unit) return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) * 10);
  return v / per_unit;
}

std::int64_t timegap_t::getround(int unit, unsigned steps) const {
  // A nonzero gap shorter than one unit yields its sign instead of 0. For example, 500 ms read in
  // seconds gives 1. The test uses the whole gap, not the stepped part.
  if (get(unit, 0) != 0) return get(unit, steps);
  return ticks > 0 ? 1 : ticks < 0 ? -1 : 0;
}

void timegap_t::time(timeparts_t& parts) const {
  // Each field is taken within the next larger unit, and -3 plus 3 steps is the second. For
  // example, 1 day 2:03:04.005 gives 2, 3, 4 and 5.
  parts.hours = static_cast<int>(get(2, 1));
  parts.minutes = static_cast<int>(get(1, 1));
  parts.seconds = static_cast<int>(get(0, 1));
  parts.milliseconds = static_cast<int>(get(-3, 3));
}

namespace time_detail {

void duration_text(std::int64_t ticks, bool shorten, std::string& out) {
  out.clear();
  // The sign is written once and the fields come from the magnitude, so -90 seconds in short form
  // reads "-01:30.000".
  if (ticks < 0) out.push_back('-');
  const std::uint64_t m = magnitude(ticks);
  constexpr std::uint64_t k_day = k_ticks_per_day;
  const std::uint64_t days = m / k_day;
  const std::uint64_t rest = m % k_day;
  const std::uint64_t hours = rest / 360000000000ull;
  const std::uint64_t minutes = rest / 6000000000ull % 60;
  const std::uint64_t seconds = rest / 100000000ull % 60;
  const std::uint64_t milliseconds = rest / 100000ull % 1000;
  bool written = false;
  if (days != 0) {
    // An int64 tick count holds at most about 1.07 million days, so 32 bits are enough for them.
    out += std::to_string(static_cast<std::uint32_t>(days));
    out.push_back('-');
    written = true;
  }
  // Once days or hours are written, every lower field follows. A gap of one day therefore reads
  // "1-00:00:00.000" even when shortened.
  if (!shorten || written || hours != 0) {
    put_digits(out, hours, 2);
    out.push_back(':');
    written = true;
  }
  if (!shorten || written || minutes != 0) {
    put_digits(out, minutes, 2);
    out.push_back(':');
  }
  put_digits(out, seconds, 2);
  out.push_back('.');
  put_digits(out, milliseconds, 3);
}

}  // namespace time_detail

// The full form always writes hours and minutes, so 5 seconds reads "00:00:05.000".
void timegap_t::toString(std::string& out) const { time_detail::duration_text(ticks, false, out); }

void timegap_t::toShortString(std::string& out) const { time_detail::duration_text(ticks, true, out); }

}  // namespace runtime

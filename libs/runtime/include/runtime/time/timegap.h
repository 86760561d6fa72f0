// A signed duration in ticks of 10 nanoseconds.
//
// The largest tick count (2^63 - 1) stands for "unlimited" wherever a wait takes a duration
// or a deadline.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace runtime {

// Ticks of the largest duration and of the latest timestamp: an unlimited wait.
inline constexpr std::int64_t infinite_ticks = INT64_MAX;

// A signed duration in ticks. Units: -9 nanosecond, -8 10 ns (one tick), -7 100 ns,
// -6 microsecond, -5 10 us, -4 100 us, -3 millisecond, -2 10 ms, -1 100 ms, 0 second,
// 1 minute, 2 hour, 3 day. Any other unit raises invalid_time_unit_exception.
struct timegap_t {
  struct timeparts_t {
    int hours;
    int minutes;
    int seconds;
    int milliseconds;
  };

  std::int64_t ticks = 0;

  constexpr timegap_t() noexcept = default;
  // value x ticks per unit (products wrap modulo 2^64); unit -9 takes value / 10.
  timegap_t(std::int64_t value, int unit);
  // ((days x 24 + hours) x 60 + minutes) minutes plus seconds.
  timegap_t(int seconds, int minutes, int hours, int days) noexcept;

  static constexpr timegap_t from_ticks(std::int64_t ticks) noexcept {
    timegap_t g;
    g.ticks = ticks;
    return g;
  }
  static constexpr timegap_t infinite() noexcept { return from_ticks(infinite_ticks); }
  constexpr bool is_infinite() const noexcept { return ticks == infinite_ticks; }

  // The duration in `unit`, truncated toward zero; with steps != 0 first reduced to the
  // remainder within the unit `steps` larger (get(2, 1): hours within the day).
  std::int64_t get(int unit, unsigned steps) const;
  // As get, but a non-zero duration shorter than one unit gives 1 (or -1).
  std::int64_t getround(int unit, unsigned steps) const;
  void time(timeparts_t& parts) const;
  // [D-]HH:MM:SS.mmm
  void toString(std::string& out) const;
  // As toString without the leading zero hours and minutes: [D-][HH:][MM:]SS.mmm
  void toShortString(std::string& out) const;

  constexpr auto operator<=>(const timegap_t&) const noexcept = default;
  constexpr timegap_t operator-() const noexcept { return from_ticks(-ticks); }
  constexpr timegap_t& operator+=(timegap_t g) noexcept {
    ticks = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) + static_cast<std::uint64_t>(g.ticks));
    return *this;
  }
  constexpr timegap_t& operator-=(timegap_t g) noexcept {
    ticks = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) - static_cast<std::uint64_t>(g.ticks));
    return *this;
  }
  friend constexpr timegap_t operator+(timegap_t a, timegap_t b) noexcept { return a += b; }
  friend constexpr timegap_t operator-(timegap_t a, timegap_t b) noexcept { return a -= b; }
};

}  // namespace runtime

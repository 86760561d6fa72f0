// Week time maps: one bit per point of a week, a point being `Minutes` long (only the
// 15-minute map exists: 672 points in 21 words). Point 0 is day 0 from 00:00, the last point
// ends with day 6 at 24:00. The text form is one character per point, "1" set and "0" clear.
// Failures (points, days, hours and minutes out of range, bad texts) raise BUG_exception.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.h"

namespace network::proto::timemap {

template <int Minutes>
class impl {
 public:
  static constexpr unsigned points = 7 * 24 * 60 / Minutes;
  static constexpr unsigned words = (points + 31) / 32;

  // All points set.
  impl() noexcept : impl(true) {}
  explicit impl(bool all) noexcept { clear(all); }
  explicit impl(const char* text) { init(runtime::lstr_t(text)); }
  explicit impl(runtime::lstr_t text) { init(text); }

  // Fills the map from its text form; "inf", "nan" with or without a sign, in any case, set
  // every point. Points beyond a shorter text are clear.
  void init(runtime::lstr_t text);
  std::string to_string() const;
  // Appends the text form.
  void to_string(std::string& out) const;

  // (minute + hour x 60 + day x 1440) / Minutes, for day 0 to 6, hour 0 to 23, minute 0 to 59.
  static int calc_point(int day, int hour, int minute);

  void set(int point);
  void set(int day, int hour, int minute) { set(calc_point(day, hour, minute)); }
  void clear(int point);
  void clear(int day, int hour, int minute) { clear(calc_point(day, hour, minute)); }
  // Every point set (true) or clear.
  void clear(bool all) noexcept;
  bool is_set(int point) const;
  bool is_set(int day, int hour, int minute) const { return is_set(calc_point(day, hour, minute)); }
  bool is_clear(int point) const { return !is_set(point); }
  bool is_clear(int day, int hour, int minute) const { return !is_set(day, hour, minute); }
  // Every point set; no point set.
  bool is_set() const noexcept;
  bool is_clear() const noexcept;

  impl operator&(const impl& other) const noexcept { return impl(*this) &= other; }
  impl operator|(const impl& other) const noexcept { return impl(*this) |= other; }
  impl operator^(const impl& other) const noexcept { return impl(*this) ^= other; }
  impl operator~() const noexcept;
  impl& operator&=(const impl& other) noexcept;
  impl& operator|=(const impl& other) noexcept;
  impl& operator^=(const impl& other) noexcept;
  bool operator==(const impl& other) const noexcept;
  bool operator!=(const impl& other) const noexcept { return !(*this == other); }

 private:
  void check_point(int point) const;
  bool _is_set(int point) const noexcept { return (bits_[point / 32] >> (point % 32) & 1u) != 0; }

  std::uint32_t bits_[words];
};

extern template class impl<15>;

}  // namespace network::proto::timemap

// One latitude or longitude in millionths of a degree. A negative coordinate is stored as
// 1,000,000,000 plus its magnitude (the "new format"); the "old format" is whole seconds of arc.
#pragma once

#include "runtime/text/lstr.h"

#include <cstdint>
#include <string>

namespace geo {

struct coordinate_t {
  enum fmt_t { decimal_degrees = 0 };

  std::uint64_t value;
  bool longitude;

  // Decimal degrees; an empty text or "0" gives 0. Raises parse_exception when out of range.
  coordinate_t(runtime::lstr_t degrees, bool longitude);
  // The stored form, taken unchanged. Raises parse_exception when out of range.
  coordinate_t(std::uint64_t value, bool longitude);

  bool negative() const { return value > 1000000000u; }
  std::uint64_t magnitude() const { return negative() ? value - 1000000000u : value; }

  // Form 0: "-" for a negative coordinate, then the degrees with six decimals.
  std::string to_string(fmt_t format = decimal_degrees) const;
};

// Seconds of arc to the stored form, in decimal.
std::string convert_to_new_format(runtime::lstr_t seconds, bool longitude);
// The stored form to seconds of arc (signed, truncated toward zero), in decimal.
std::string convert_to_old_format(const coordinate_t& coordinate);

}  // namespace geo

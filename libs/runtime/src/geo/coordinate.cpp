/*
 * Stores a geographic coordinate as an unsigned count of millionths of a degree, with a fixed
 * offset added for negative values. It builds that value from decimal-degree text or from an
 * already stored number. check_range validates every constructed value against 90 degrees for
 * latitude or 180 for longitude. The file also converts between this form and whole seconds of
 * arc, in both directions.
 */
#include "runtime/geo/coordinate.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/text/number.h"

#include <cmath>
#include <cstdint>

namespace geo {

namespace {

// Marks negative values: -12.5 degrees is stored as 12500000 + 1000000000 = 1012500000.
constexpr std::uint64_t negative_offset = 1000000000u;

// A non-negative floating value truncated to 64 bits; values beyond the type saturate (they
// fail the range check instead of being undefined).
std::uint64_t truncate(double x) {
  // NaN and values of 2^64 or more fail the comparison and saturate, so check_range rejects them
  // instead of the cast being undefined.
  if (!(x < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void check_range(std::uint64_t value, bool longitude) {
  // Example: 1012500000 gives m = 12500000, d = 12, f = 500000. Latitude 90.000000 passes, while
  // 90.000001 gives d = 90, f = 1 and raises.
  const std::uint64_t m = value > negative_offset ? value - negative_offset : value;
  const std::uint64_t d = m / 1000000u;
  const std::uint64_t f = m - d * 1000000u;
  const std::uint64_t limit = longitude ? 180 : 90;
  if (d > limit || (d == limit && f > 0))
    exceptions_namespace::parse_exception::raise("invalid %stude %s '%s.%s'", longitude ? "longi" : "lat",
                                                 runtime::number_to_string(static_cast<unsigned long long>(m)).c_str(),
                                                 runtime::number_to_string(static_cast<unsigned long long>(d)).c_str(),
                                                 runtime::number_to_string(static_cast<unsigned long long>(f)).c_str());
}

// Magnitude times `scale`, plus the negative offset for a negative number.
std::uint64_t stored_form(double number, double scale) {
  const double magnitude = std::fabs(number) * scale;
  if (number < 0) return saturating_add(truncate(magnitude), negative_offset);
  return truncate(magnitude);
}

}  // namespace

coordinate_t::coordinate_t(runtime::lstr_t degrees, bool is_longitude) : value(0), longitude(is_longitude) {
  // Empty text or text matching "0" under ic_eq skips parsing and stays 0.
  if (degrees.length != 0 && !degrees.ic_eq(runtime::lstr_t("0"))) value = stored_form(degrees.tod(), 1000000.0);
  check_range(value, longitude);
}

coordinate_t::coordinate_t(std::uint64_t stored, bool is_longitude) : value(stored), longitude(is_longitude) {
  check_range(value, longitude);
}

std::string coordinate_t::to_string(fmt_t format) const {
  if (format != decimal_degrees)
    exceptions_namespace::BUG_exception::raise("unimplemented geo coordinate format");
  std::string out;
  if (negative()) out += '-';
  runtime::add_number_to_string(static_cast<double>(magnitude()) / 1000000.0, out);
  return out;
}

std::string convert_to_new_format(runtime::lstr_t seconds, bool longitude) {
  const double number = seconds.tod();
  // Seconds of arc to millionths of a degree: -3600 gives 1000000, plus the offset for a negative
  // value, 1001000000, returned as decimal text.
  double x = std::fabs(number) * 1000000.0 / 3600.0;
  if (number < 0) x += static_cast<double>(negative_offset);
  const std::uint64_t value = truncate(x);
  check_range(value, longitude);
  return runtime::number_to_string(static_cast<unsigned long long>(value));
}

std::string convert_to_old_format(const coordinate_t& coordinate) {
  // Reverse of convert_to_new_format: magnitude 12500000 gives 45000 seconds; the int32 cast drops
  // any fraction toward zero.
  double seconds = static_cast<double>(coordinate.magnitude()) / 1000000.0 * 3600.0;
  if (coordinate.negative()) seconds = -seconds;
  std::string out;
  runtime::add_number_to_string(static_cast<int>(static_cast<std::int32_t>(seconds)), out);
  return out;
}

}  // namespace geo

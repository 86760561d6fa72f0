// A point of time with the offset of the local time zone at that moment.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/time/timestamp.h"

namespace runtime {

// A point of time together with the offset of the local time zone at that moment.
class localtime_t {
 public:
  timestamp_t utc;
  // UTC minus local time: -3 hours in a zone three hours east of Greenwich.
  timegap_t offset;

  // Now, with the offset for now.
  localtime_t();
  // `offset` as given, or computed for `utc` when it is timegap_t::infinite().
  localtime_t(const timestamp_t& utc, const timegap_t& offset);

  localtime_t& operator+=(const timegap_t& gap);
  localtime_t& operator-=(const timegap_t& gap);
  localtime_t operator+(const timegap_t& gap) const;
  localtime_t operator-(const timegap_t& gap) const;
  // Difference of the two local values.
  timegap_t operator-(const localtime_t& other) const noexcept;

  // The local value (utc - offset).
  timestamp_t local() const noexcept { return utc - offset; }
  std::int64_t get(int unit, unsigned steps) const { return local().value.get(unit, steps); }
  void date(timestamp_t::dateparts_t& parts) const noexcept { local().date(parts); }
  void date(timestamp_t::dateparts_t& parts, timegap_t::timeparts_t& time) const;
  void time(timegap_t::timeparts_t& parts) const { local().value.time(parts); }
  int weekday() const noexcept { return local().weekday(); }
  operator std::string() const { return static_cast<std::string>(local()); }  // NOLINT
  std::string toReadableString(bool with_milliseconds) const { return local().toReadableString(with_milliseconds); }
  // The local value as a duration text (days since 0001-01-01, a hyphen, the time of day).
  std::string toString() const;
  std::string toShortString() const;
  // Appends the local basic date, a blank and the zone ("+0300").
  void rfc1123_date(std::string& out) const;
  // Appends the zone as a sign and four digits.
  void rfc1123_timezone(std::string& out) const;
  // The duration from now until this local time; infinite when `utc` is infinite.
  timegap_t sleep() const;

 private:
  void compute_offset();
};

}  // namespace runtime

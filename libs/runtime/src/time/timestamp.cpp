#include "runtime/time/timestamp.h"

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/lstr.h"
#include "runtime/time/timers.h"
#include "time/clock_setup.h"
#include "time/units.h"

namespace runtime {

namespace time_detail {
char date_delimiter = '-';
}  // namespace time_detail

using time_detail::floor_days;
using time_detail::k_jdn_of_day_zero;
using time_detail::k_ticks_per_second;
using time_detail::magnitude;
using time_detail::put_digits;
using format_error = exceptions_namespace::timestamp_format_exception;

namespace {

constexpr const char* k_weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int weekday_of_day(std::int64_t days) noexcept {
  const std::int64_t w = (days + k_jdn_of_day_zero) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// Hour, minute, second and millisecond within the day that date() names (for a time before
// 0001-01-01 too, counted from that day's midnight).
void time_of_day(std::int64_t ticks, timegap_t::timeparts_t& parts) {
  // The remainder taken directly: the day's first tick of the lowest timestamps lies below the
  // 64-bit range.
  const std::int64_t in_day = ticks % time_detail::k_ticks_per_day;
  timegap_t::from_ticks(in_day < 0 ? in_day + time_detail::k_ticks_per_day : in_day).time(parts);
}

void put_field(std::string& out, int value, unsigned width) {
  put_digits(out, magnitude(value), width);
}

// A year before 1 is written with its sign, so that it reads back.
void put_year(std::string& out, int year) {
  if (year < 0) out.push_back('-');
  put_field(out, year, 4);
}

// Ticks of a date and time read from a text (year 0 is the current year, a negative year has
// no year 0); false when they lie outside what a timestamp holds (about the years -2921 ... 2923).
bool date_ticks(int year, int month, int day, int hour, int minute, int second, int millisecond, std::int64_t& ticks) {
  if (year == 0) {
    timestamp_t::dateparts_t today;
    timestamp_t::now().date(today);
    year = today.year;
  }
  if (year < 0) ++year;
  const __int128 wide = ((static_cast<__int128>(time_detail::calendar_days(year, month, day)) * 24 + hour) * 60 + minute) * 6000000000LL +
                        static_cast<__int128>(second) * k_ticks_per_second + static_cast<__int128>(millisecond) * 100000;
  if (wide < INT64_MIN || wide >= INT64_MAX) return false;  // INT64_MAX is the infinite time
  ticks = static_cast<std::int64_t>(wide);
  return true;
}

// Reads the next `width` characters of a readable date as a strict decimal number and checks
// the character after them (NUL for the end of the text).
int readable_field(const std::string& text, std::size_t& pos, unsigned width, char delimiter) {
  const int value = static_cast<int>(lstr_t(text.data() + pos, width).toul(10));
  pos += width;
  const char found = pos < text.size() ? text[pos] : '\0';
  if (found != delimiter) format_error::raise("unknown delimiter %c", found);
  ++pos;
  return value;
}

// The pieces of an RFC 1123 date, taken from the front of a copy of the input.
class rfc1123_reader {
 public:
  explicit rfc1123_reader(lstr_t input) : input_(input), rest_(input) {}

  // The text up to the first ',' (the weekday, not checked).
  void weekday() {
    const lstr_t day = take_until(',');
    if (!found_) {
      format_error::raise("expected week day at \"%.*s\" in \"%.*s\"", len(day), day.data, len(input_), input_.data);
    }
  }

  // Leading delimiters are dropped, then the text up to the next delimiter is the number, which
  // must lie within min ... max (a minus sign is taken when min is negative).
  int number(const char* name, char delimiter, bool last, int min, int max) {
    while (rest_.length > 0 && rest_.data[0] == delimiter) advance(1);
    const lstr_t digits = take_until(delimiter);
    if (!found_ && !last) {
      format_error::raise("expected %s number at \"%.*s\" in \"%.*s\"", name, len(digits), digits.data, len(input_),
                          input_.data);
    }
    const bool negative = min < 0 && digits.length > 1 && digits.data[0] == '-';
    // Read in 64 bits, so that no large number wraps into the range.
    std::uint64_t value = 0;
    try {
      value = (negative ? lstr_t(digits.data + 1, digits.length - 1) : digits).tou64(10);
    } catch (const ::exceptions::impl::exception::shell& e) {
      format_error::raise_because(e, "invalid %s number \"%.*s\" before \"%.*s\" in \"%.*s\" because of %s", name,
                                  len(digits), digits.data, len(rest_), rest_.data, len(input_), input_.data, e.what());
    }
    const bool in_range = negative ? value <= static_cast<std::uint64_t>(-static_cast<std::int64_t>(min))
                                   : value <= static_cast<std::uint64_t>(max) &&
                                         static_cast<std::int64_t>(value) >= std::int64_t{min};
    if (!in_range) {
      const std::string range = std::to_string(min) + "..." + std::to_string(max);
      format_error::raise("invalid %s number \"%.*s\" before \"%.*s\" in \"%.*s\" because of %s", name,
                          len(digits), digits.data, len(rest_), rest_.data, len(input_), input_.data,
                          ("out of range " + range).c_str());
    }
    return negative ? -static_cast<int>(value) : static_cast<int>(value);
  }

  // The text up to the next blank (leading blanks are not skipped) names the month: the
  // first of Jan ... Dec that begins with the whole (not empty) text.
  int month() {
    const lstr_t name = take_until(' ');
    if (!found_) {
      format_error::raise("expected month at \"%.*s\" in \"%.*s\"", len(name), name.data, len(input_), input_.data);
    }
    for (int m = 0; m < 12; ++m) {
      if (name.length > 0 && name.length <= 3 && std::memcmp(k_months[m], name.data == nullptr ? "" : name.data, name.length) == 0) {
        return m + 1;
      }
    }
    format_error::raise("invalid month at \"%.*s\" in \"%.*s\"", len(name), name.data, len(input_), input_.data);
  }

  // Nothing or exactly "GMT" may remain.
  void zone() const {
    if (rest_.length != 0 && !rest_.eq(lstr_t("GMT", 3))) {
      format_error::raise("expected word \"GMT\" or nothing at \"%.*s\" in \"%.*s\"", len(rest_), rest_.data,
                          len(input_), input_.data);
    }
  }

 private:
  static int len(const lstr_t& v) { return static_cast<int>(v.length); }

  void advance(std::uint32_t n) {
    rest_.data += n;
    rest_.length -= n;
  }

  // The text before the next `c`; the rest then starts after it. Without `c` the whole rest
  // is taken and found_ is false.
  lstr_t take_until(char c) {
    std::uint32_t i = 0;
    while (i < rest_.length && rest_.data[i] != c) ++i;
    const lstr_t piece(rest_.data, i);
    found_ = i < rest_.length;
    advance(found_ ? i + 1 : i);
    return piece;
  }

  lstr_t input_;
  lstr_t rest_;
  bool found_ = false;
};

}  // namespace

void timestamp_t::dateparts_t::add_monthes(int count) noexcept {
  year += count / 12;
  month += count % 12;
  if (month > 12) {
    ++year;
    month -= 12;
  } else if (month <= 0) {
    --year;
    month += 12;
  }
}

timestamp_t timestamp_t::now() noexcept { return from_ticks(static_cast<std::int64_t>(timers::system())); }

void timestamp_t::date(dateparts_t& parts) const noexcept {
  if (value.ticks == 0) {
    parts.year = parts.month = parts.day = 0;
    return;
  }
  std::int64_t l = floor_days(value.ticks) + 1789995;
  const std::int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  const std::int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  const std::int64_t j = 80 * l / 2447;
  parts.day = static_cast<int>(l - 2447 * j / 80);
  l = j / 11;
  parts.month = static_cast<int>(j + 2 - 12 * l);
  parts.year = static_cast<int>(100 * (n - 49) + i + l);
  if (parts.year <= 0) --parts.year;
}

void timestamp_t::date(int* day, int* month, int* year) const noexcept {
  dateparts_t parts;
  date(parts);
  if (day != nullptr) *day = parts.day;
  if (month != nullptr) *month = parts.month;
  if (year != nullptr) *year = parts.year;
}

timestamp_t::operator std::string() const {
  dateparts_t d;
  date(d);
  timegap_t::timeparts_t t;
  time_of_day(value.ticks, t);
  std::string out;
  out.reserve(18);
  put_year(out, d.year);
  put_field(out, d.month, 2);
  put_field(out, d.day, 2);
  put_field(out, t.hours, 2);
  put_field(out, t.minutes, 2);
  put_field(out, t.seconds, 2);
  put_field(out, t.milliseconds, 3);
  return out;
}

std::uint64_t timestamp_t::db_timestamp() const noexcept {
  dateparts_t d;
  date(d);
  timegap_t::timeparts_t t;
  time_of_day(value.ticks, t);
  return static_cast<std::uint64_t>(d.year) * 10000000000000ull + static_cast<std::uint64_t>(d.month) * 100000000000ull +
         static_cast<std::uint64_t>(d.day) * 1000000000ull + static_cast<std::uint64_t>(t.hours) * 10000000ull +
         static_cast<std::uint64_t>(t.minutes) * 100000ull + static_cast<std::uint64_t>(t.seconds) * 1000ull +
         static_cast<std::uint64_t>(t.milliseconds);
}

timestamp_t::timestamp_t(const std::string& text) {
  if (text.empty() || text == "0") return;
  // A year before 1 is written with its sign ahead of the digits.
  const std::size_t sign = text[0] == '-' ? 1 : 0;
  if (text.size() != 17 + sign) {
    format_error::raise("not timestamp \"%s\" because of 17 digits expected, not %lu", text.c_str(),
                        static_cast<unsigned long>(text.size()));
  }
  for (std::size_t i = sign; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c) == 0) {
      format_error::raise("not timestamp \"%s\" because of digits expected, not \"%c\" (0x%x) at position #%lu",
                          text.c_str(), c, c, static_cast<unsigned long>(i));
    }
  }
  int year, month, day, hour, minute, second, millisecond;
  const int fields = std::sscanf(text.c_str() + sign, "%04d%02d%02d%02d%02d%02d%03d", &year, &month, &day, &hour,
                                 &minute, &second, &millisecond);
  if (fields < 7) {
    format_error::raise("not timestamp \"%s\" because of expected 7 fields instead of %d", text.c_str(), fields);
  }
  if (sign != 0) year = year != 0 ? -year : INT32_MIN;  // "-0000" names no year
  if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0) {
    value.ticks = static_cast<std::int64_t>(millisecond) * 100000;
  } else if (!date_ticks(year, month, day, hour, minute, second, millisecond, value.ticks)) {
    format_error::raise("not timestamp \"%s\" because of %s", text.c_str(), "date out of range");
  }
}

timestamp_t::timestamp_t(const lstr_t& text) {
  rfc1123_reader reader(text);
  reader.weekday();
  const int day = reader.number("day", ' ', false, 1, 31);
  const int month = reader.month();
  const int year = reader.number("year", ' ', false, -9999, 9999);
  const int hours = reader.number("hours", ':', false, 0, 23);
  const int minutes = reader.number("minutes", ':', false, 0, 59);
  const int seconds = reader.number("seconds", ' ', true, 0, 60);
  reader.zone();
  if (!date_ticks(year, month, day, hours, minutes, seconds, 0, value.ticks)) {
    value.ticks = 0;
    format_error::raise("date out of range in \"%.*s\"", static_cast<int>(text.length), text.data);
  }
}

void timestamp_t::fromReadableString(const std::string& text) {
  value.ticks = 0;
  // A year before 1 is written with its sign ahead of the digits.
  const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() != 19 + sign && text.size() != 23 + sign) {
    format_error::raise("unable convert string \"%s\" to timestamp because of %s", text.c_str(), "is has invalid length");
  }
  int year, month, day, hour, minute, second, millisecond = 0;
  try {
    const char d = time_detail::date_delimiter;
    std::size_t pos = sign;
    year = readable_field(text, pos, 4, d);
    month = readable_field(text, pos, 2, d);
    day = readable_field(text, pos, 2, ' ');
    hour = readable_field(text, pos, 2, ':');
    minute = readable_field(text, pos, 2, ':');
    if (text.size() == 23 + sign) {
      second = readable_field(text, pos, 2, '.');
      millisecond = readable_field(text, pos, 3, '\0');
    } else {
      second = readable_field(text, pos, 2, '\0');
    }
  } catch (const ::exceptions::impl::exception::shell& e) {
    format_error::raise_because(e, "unable convert string \"%s\" to timestamp because of %s", text.c_str(), e.what());
  }
  if (sign != 0) year = year != 0 ? -year : INT32_MIN;  // "-0000" names no year
  std::int64_t ticks = static_cast<std::int64_t>(millisecond) * 100000;
  if ((year != 0 || month != 0 || day != 0 || hour != 0 || minute != 0 || second != 0) &&
      !date_ticks(year, month, day, hour, minute, second, millisecond, ticks)) {
    format_error::raise("unable convert string \"%s\" to timestamp because of %s", text.c_str(), "date out of range");
  }
  value.ticks = ticks;
}

std::string timestamp_t::toReadableString(bool with_milliseconds) const {
  dateparts_t d;
  date(d);
  timegap_t::timeparts_t t;
  time_of_day(value.ticks, t);
  std::string out;
  out.reserve(24);
  put_year(out, d.year);
  out.push_back(time_detail::date_delimiter);
  put_field(out, d.month, 2);
  out.push_back(time_detail::date_delimiter);
  put_field(out, d.day, 2);
  out.push_back(' ');
  put_field(out, t.hours, 2);
  out.push_back(':');
  put_field(out, t.minutes, 2);
  out.push_back(':');
  put_field(out, t.seconds, 2);
  if (with_milliseconds) {
    out.push_back('.');
    put_field(out, t.milliseconds, 3);
  }
  return out;
}

long timestamp_t::jdn() const noexcept { return static_cast<long>(floor_days(value.ticks) + k_jdn_of_day_zero); }

int timestamp_t::weekday() const noexcept { return weekday_of_day(floor_days(value.ticks)); }

unsigned timestamp_t::unixtime() const noexcept {
  const std::int64_t seconds = value.ticks / k_ticks_per_second - time_detail::k_unix_epoch_seconds;
  if (seconds < 0) return 0;
  if (seconds > 0x7FFFFFFF) return 0x7FFFFFFF;
  return static_cast<unsigned>(seconds);
}

void timestamp_t::rfc1123_basic_date(std::string& out) const {
  out.reserve(out.size() + 34);
  dateparts_t d;
  date(d);
  timegap_t::timeparts_t t;
  time_of_day(value.ticks, t);
  out += k_weekdays[weekday()];
  out += ", ";
  put_field(out, d.day, 2);
  out.push_back(' ');
  out += k_months[d.month >= 1 && d.month <= 12 ? d.month - 1 : 0];
  out.push_back(' ');
  put_year(out, d.year);
  out.push_back(' ');
  put_field(out, t.hours, 2);
  out.push_back(':');
  put_field(out, t.minutes, 2);
  out.push_back(':');
  put_field(out, t.seconds, 2);
}

void timestamp_t::rfc1123_date(std::string& out) const {
  rfc1123_basic_date(out);
  out += " GMT";
}

}  // namespace runtime

/*
 * Turns durations, uptimes, second counts and byte counts into short texts, and maps week-day
 * names to the numbers 0 (Monday) to 6 (Sunday) and back. Durations go through
 * time_detail::duration_text in its shortened form. Uptimes and second counts are built field by
 * field with put_digits. Byte counts are divided by 1024 into the units B to E, and the wide
 * variants convert the narrow result.
 */
#include "runtime/time/time_texts.h"

#include <cstring>

#include "runtime/text/lstr.h"
#include "runtime/time/timers.h"
#include "time/units.h"
#include "unicode/unicode.h"

namespace runtime {

using time_detail::put_digits;

std::string elapsed_time(const timegap_t& gap) {
  // An infinite gap has no duration text, so the word is returned before any formatting.
  if (gap.is_infinite()) return "never";
  std::string out;
  // The shortened form drops zero leading hours and minutes, so 5 seconds reads "05.000".
  time_detail::duration_text(gap.ticks, true, out);
  return out;
}

std::string elapsed_time(const timestamp_t& since) { return elapsed_time(timestamp_t::now() - since); }

std::string kilobytes(std::uint64_t bytes, bool append_b) {
  // 2^60 bytes and more reach a seventh division: exbibytes.
  static constexpr char k_units[] = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};
  std::uint64_t quotient = bytes;
  std::uint64_t remainder = 0;
  unsigned divisions = 0;
  // Divides by 1024 at most six times and keeps the last remainder. For example, 1536 bytes gives
  // quotient 1, remainder 512 and one division, so the text is "1.5K", or "1.5KB" with append_b.
  while (quotient >= 1024 && divisions < 6) {
    remainder = quotient % 1024;
    quotient /= 1024;
    ++divisions;
  }
  std::string out = std::to_string(quotient);
  // The one decimal is the remainder's hundreds, and it is written only when the remainder reaches
  // 100. For example, 1100 bytes leaves remainder 76 and reads "1K".
  if (divisions > 0 && remainder >= 100) {
    out.push_back('.');
    out += std::to_string(remainder / 100);
  }
  out.push_back(k_units[divisions]);
  // An unscaled count already ends in 'B', so the extra 'B' follows only a scaled unit.
  if (append_b && divisions > 0) out.push_back('B');
  return out;
}

std::wstring wkilobytes(std::uint64_t bytes, bool append_b) {
  return unicode::from_ansi_to_unicode(kilobytes(bytes, append_b));
}

namespace utils::common {

// Appends [DD-]HH:MM:SS of the gap's magnitude, so the sign is dropped. Days appear only when
// nonzero, and put_digits keeps their last two digits. For example, 90061 seconds gives
// "01-01:01:01".
void format_uptime(const timegap_t& gap, std::string& out) {
  out.reserve(out.size() + 12);
  const std::uint64_t m = time_detail::magnitude(gap.ticks);
  const std::uint64_t days = m / time_detail::k_ticks_per_day;
  const std::uint64_t seconds = m % time_detail::k_ticks_per_day / time_detail::k_ticks_per_second;
  if (days != 0) {
    put_digits(out, days, 2);
    out.push_back('-');
  }
  put_digits(out, seconds / 3600, 2);
  out.push_back(':');
  put_digits(out, seconds / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, seconds % 60, 2);
}

}  // namespace utils::common
}  // namespace runtime

// Days are written in full, hours only when nonzero, and minutes and seconds always as two digits.
// For example, 3725 gives "01:02:05", 90000 gives "1-01:00:00", and 86400 gives "1-00:00" because
// its hour field is zero.
std::string str_time(std::uint64_t seconds) {
  std::string out;
  if (seconds >= 86400) {
    out += std::to_string(seconds / 86400);
    out.push_back('-');
  }
  const std::uint64_t hours = seconds / 3600 % 24;
  if (hours != 0) {
    runtime::time_detail::put_digits(out, hours, 2);
    out.push_back(':');
  }
  runtime::time_detail::put_digits(out, seconds / 60 % 60, 2);
  out.push_back(':');
  runtime::time_detail::put_digits(out, seconds % 60, 2);
  return out;
}

// Widens each byte as it stands, which holds for the digits, '-' and ':' that str_time writes.
std::wstring wstr_time(std::uint64_t seconds) {
  const std::string narrow = str_time(seconds);
  return std::wstring(narrow.begin(), narrow.end());
}

std::string time_string(long unix_time) {
  // timers::system() counts 10-nanosecond ticks from 0001-01-01. Dividing by 10^8 gives seconds,
  // and subtracting the epoch offset gives Unix seconds.
  const std::int64_t now = static_cast<std::int64_t>(runtime::timers::system() / 100000000) -
                           runtime::time_detail::k_unix_epoch_seconds;
  const std::int64_t difference = now - static_cast<std::int64_t>(unix_time);
  // A time in the future is clamped to 0, which reads "00:00".
  return str_time(difference > 0 ? static_cast<std::uint64_t>(difference) : 0);
}

namespace {

// Each row holds the two-letter, three-letter and full name of one day, with row 0 for Monday.
constexpr const char* k_day_names[7][3] = {
    {"Mo", "Mon", "Monday"},   {"Tu", "Tue", "Tuesday"},  {"We", "Wed", "Wednesday"}, {"Th", "Thu", "Thursday"},
    {"Fr", "Fri", "Friday"},   {"Sa", "Sat", "Saturday"}, {"Su", "Sun", "Sunday"},
};

}  // namespace

// Returns the row whose any form matches by lstr_t::ic_eq, or -1 for a null or unknown name.
int string_to_wday(const char* name) {
  if (name == nullptr) return -1;
  for (int day = 0; day < 7; ++day) {
    for (const char* candidate : k_day_names[day]) {
      if (runtime::lstr_t(name).ic_eq(candidate)) return day;
    }
  }
  return -1;
}

int string_to_wday(const wchar_t* name) {
  if (name == nullptr) return -1;
  for (int day = 0; day < 7; ++day) {
    for (const char* candidate : k_day_names[day]) {
      // Each table name is widened character by character before the comparison.
      const std::wstring wide(candidate, candidate + std::strlen(candidate));
      if (nonunicode::str_cmp_ic(name, wide.c_str()) == 0) return day;
    }
  }
  return -1;
}

// Gives the full name for 0 to 6, and "Error" for any other number.
const char* wday_to_string(int weekday) {
  return weekday >= 0 && weekday < 7 ? k_day_names[weekday][2] : "Error";
}

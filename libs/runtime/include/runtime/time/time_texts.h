// Compact texts of durations, ages and byte counts for log lines and statistics, and the
// weekday names.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace runtime {

// [D-][HH:][MM:]SS.mmm, or "never" for the infinite gap: 0.5 s is 00.500, 65 s 01:05.000.
std::string elapsed_time(const timegap_t& gap);
// The same for the time from `since` to now.
std::string elapsed_time(const timestamp_t& since);

// 512B, 1K, 1.5K, 3M ...: the quotient by the largest power of 1024 that fits, one digit of
// the remainder in hundreds when it is 100 or more, and the unit letter; with `append_b`
// a "B" after a unit letter (1.5KB).
std::string kilobytes(std::uint64_t bytes, bool append_b);
std::wstring wkilobytes(std::uint64_t bytes, bool append_b);

namespace utils::common {
// Appends [dd-]HH:MM:SS; the days as their last two digits, only when not zero.
void format_uptime(const timegap_t& gap, std::string& out);
}  // namespace utils::common

}  // namespace runtime

// [D-][HH:]MM:SS of a count of seconds.
std::string str_time(std::uint64_t seconds);
std::wstring wstr_time(std::uint64_t seconds);
// The same for the seconds from a Unix time to now (0 for a time in the future).
std::string time_string(long unix_time);

// 0 Monday ... 6 Sunday from a two-letter, three-letter or full English name in any case;
// -1 for anything else.
int string_to_wday(const char* name);
int string_to_wday(const wchar_t* name);
// "Monday" ... "Sunday"; "Error" for any other number.
const char* wday_to_string(int weekday);

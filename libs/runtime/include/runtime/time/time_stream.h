// String building with << for the time types (see runtime/text/str_stream.h): a timestamp
// appends its readable form with milliseconds, a duration its elapsed_time text and a local
// time its 17-digit text.
#pragma once

#include <string>

#include "runtime/text/str_stream.h"
#include "runtime/time/localtime.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace runtime::str::stream {

namespace internal {
void less_less(std::string& out, const localtime_t& value);
void less_less(std::string& out, const timegap_t& value);
void less_less(std::string& out, const timestamp_t& value);
}  // namespace internal

inline std::string& operator<<(std::string& out, const localtime_t& value) {
  internal::less_less(out, value);
  return out;
}

inline std::string& operator<<(std::string& out, const timegap_t& value) {
  internal::less_less(out, value);
  return out;
}

inline std::string& operator<<(std::string& out, const timestamp_t& value) {
  internal::less_less(out, value);
  return out;
}

}  // namespace runtime::str::stream

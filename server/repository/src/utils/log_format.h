// Log formats that carry a text of their own (a path): its '%' must not reach printf as a
// directive.
#pragma once

#include <string>

namespace server::repository::utils {

// before + text (each '%' doubled) + after.
inline std::string format_around(const char* before, const std::string& text, const char* after) {
  std::string format = before;
  for (const char c : text) {
    format += c;
    if (c == '%') format += '%';
  }
  return format + after;
}

}  // namespace server::repository::utils

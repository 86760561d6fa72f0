// Log lines of the library: formats that carry a text of their own (a path), whose '%' must
// not reach printf as a directive, and one line written when a logger admits it.
#pragma once

#include <string>

#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"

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

// Writes the line when some logger admits the subsystem at that class.
void log_line(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...)
    KST_PRINTF(3, 4);

}  // namespace server::repository::utils

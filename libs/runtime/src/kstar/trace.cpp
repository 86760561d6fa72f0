/*
 * Checks is_logged before reading any argument, so a disabled trace costs one lookup, then hands
 * the va_list to the logging back end.
 */
#include "kstar/trace.h"

#include <cstdarg>

#include "runtime/logging/log.h"

namespace runtime::kstar::detail {

void trace(logging::subsystem_t subsystem, logging::msgclass_t cls, const char* format, ...) {
  const error_saver_t keep;
  const unsigned code = logging::is_logged(subsystem, cls);
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  logging::impl::log(0, code, format, args);
  va_end(args);
}

}  // namespace runtime::kstar::detail

/*
 * Defines log_line, which asks once whether the subsystem and class are logged and only then
 * passes the variadic arguments to the logger.
 */
#include "utils/log_format.h"

#include <cstdarg>

#include "runtime/logging/log.h"

namespace server::repository::utils {

void log_line(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...) {
  const unsigned code = runtime::logging::is_logged(subsystem, cls);
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  runtime::logging::impl::log(0, code, format, args);
  va_end(args);
}

}  // namespace server::repository::utils

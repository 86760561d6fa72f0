#include "core/log.h"

#include "runtime/logging/log.h"

namespace network::detail {

void log(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_va(subsystem, cls, format, args);
  va_end(args);
}

void log_va(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format,
            va_list args) {
  if (const unsigned code = runtime::logging::is_logged(subsystem, cls))
    runtime::logging::impl::log(0, code, format, args);
}

}  // namespace network::detail

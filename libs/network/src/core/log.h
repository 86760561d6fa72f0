// One log line of a subsystem of the library, formatted only when some logger takes it.
#pragma once

#include <cstdarg>

#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"

namespace network::detail {

void log(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...)
    KST_PRINTF(3, 4);
void log_va(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format,
            va_list args);

}  // namespace network::detail

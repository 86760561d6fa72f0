// One log line of a subsystem of the library, formatted only when some logger takes it; the
// lines of a caught error.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"

namespace network::detail {

void log(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...)
    KST_PRINTF(3, 4);
void log_va(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format,
            va_list args);

// At class ERROR: `message`, " because of " and the error's reasons, one line each, with the
// error's call stack; an error of unknown type (null) gives "general error", the stack here and
// the loaded modules.
void log_error(runtime::logging::subsystem_t subsystem, std::string message, const std::exception* e);

}  // namespace network::detail

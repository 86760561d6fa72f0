// The calls every component logs through: ask whether a message of a subsystem and class
// would be written, and write it with the code that answer gave:
//
//   if (unsigned code = runtime::logging::is_logged(runtime::logging::SS_CORE, runtime::logging::msgclass::INFO))
//     runtime::logging::log(code, "loaded %s", name);
//
// A message no logger admits costs one byte read and is never formatted.
#pragma once

#include <cstdarg>
#include <string>

#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"

namespace runtime::logging {

// 0 when no logger admits the message, else the log code (subsystem << 4 | class).
unsigned is_logged(subsystem_t subsystem, msgclass_t cls);
unsigned is_logged(unsigned code);

// Formats the message and writes it to every logger that admits `code`; failures of loggers
// never reach the caller. `id` is shown after the subsystem name when it is not 0.
void log(unsigned code, const char* format, ...) KST_PRINTF(2, 3);
void log(unsigned long id, unsigned code, const char* format, ...) KST_PRINTF(3, 4);
// Logs under (root, CRIT) and also prints the message to standard error unless a logger
// already writes there.
void crit_log_and_stderr(const char* format, ...) KST_PRINTF(1, 2);

namespace impl {
void log(unsigned long id, unsigned code, const char* format, va_list args);
// An already formatted text.
void flog(std::string&& text, unsigned long id, unsigned code);
}  // namespace impl

}  // namespace runtime::logging

// The two calls every component logs through: ask whether a message of a subsystem and
// class would be written, and write it with the code that answer gave.
#pragma once

#include "runtime/text/format.h"

namespace runtime::logging {

using subsystem_t = unsigned;
using msgclass_t = unsigned;

// Message classes run from 1 (CRIT) to 13 (DEBUG3); 2 is ERROR.


// 0 when no logger admits the message, else the log code (subsystem << 4 | class).
unsigned is_logged(subsystem_t subsystem, msgclass_t cls);
unsigned is_logged(unsigned code);

// Writes one message to every logger that admits `code`; failures of loggers never reach
// the caller.
void log(unsigned long id, unsigned code, const char* format, ...) KST_PRINTF(3, 4);

}  // namespace runtime::logging

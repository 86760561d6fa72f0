// Until loggers exist no message is admitted: every decision is 0 and nothing is written.
#include "runtime/logging/log.h"

namespace runtime::logging {

unsigned is_logged(subsystem_t, msgclass_t) { return 0; }

unsigned is_logged(unsigned) { return 0; }

void log(unsigned long, unsigned, const char*, ...) {}

}  // namespace runtime::logging

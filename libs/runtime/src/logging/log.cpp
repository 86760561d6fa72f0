// Until the loggers write, messages are admitted by their levels but nothing is written.
#include "runtime/logging/log.h"

namespace runtime::logging {

void log(unsigned, const char*, ...) {}

void log(unsigned long, unsigned, const char*, ...) {}

void crit_log_and_stderr(const char*, ...) {}

namespace impl {
void log(unsigned long, unsigned, const char*, va_list) {}
void flog(std::string&&, unsigned long, unsigned) {}
}  // namespace impl

}  // namespace runtime::logging

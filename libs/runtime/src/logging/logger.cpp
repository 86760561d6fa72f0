#include "runtime/logging/logger.h"

namespace runtime::logging {

// The first comparison key no message can equal.
static const char k_no_message[] = {'\0', '\4', '\5', '\6'};

logger::logger(const char* levels, bool writes_stderr)
    : impl::control(levels, writes_stderr), last_message(k_no_message, sizeof k_no_message) {}

logger::~logger() = default;

}  // namespace runtime::logging

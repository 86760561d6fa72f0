// Trace lines of the archive code and the cached items: formatted only when the class of the
// subsystem is logged, with the thread's error codes kept across.
#pragma once

#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"

namespace runtime::kstar::detail {

void trace(logging::subsystem_t subsystem, logging::msgclass_t cls, const char* format, ...) KST_PRINTF(3, 4);

}  // namespace runtime::kstar::detail

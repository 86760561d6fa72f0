// Trace helpers shared by the internet clients.
#pragma once

#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"

namespace network::detail {

// A trace of the download writers: written only with KSTCSD_CURL_WRITER_DEBUG, at INFO of "cURL".
void writer_trace(const char* format, ...) KST_PRINTF(1, 2);

// A debug trace of the transfer client: written only with KSTCSD_DEBUG_HTTP, at INFO of the
// client's subsystem.
void debug_trace(runtime::logging::subsystem_t subsystem, const char* format, ...) KST_PRINTF(2, 3);

// A trace of the SSH client: written only with KSTCSD_SSH_DEBUG, at INFO of "Network".
void ssh_trace(const char* format, ...) KST_PRINTF(1, 2);

// Writes the line when the class is logged on the subsystem.
void log_at(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...)
    KST_PRINTF(3, 4);

}  // namespace network::detail

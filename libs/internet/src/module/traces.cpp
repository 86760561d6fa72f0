/*
 * Writes the traces and log lines of the internet clients. Each trace entry point first checks its
 * own switch, which the load-time set-up reads from the environment. It then passes its arguments
 * to one helper, which writes only when the logging answers a nonzero code for the subsystem and
 * class.
 */
#include "module/traces.h"

#include <cstdarg>

#include "internet/module/tunables.h"
#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"

namespace network::detail {

namespace {

void log_va(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format,
            va_list args) {
  // A code of 0 means the class is not logged on this subsystem, so nothing is formatted.
  if (const unsigned code = runtime::logging::is_logged(subsystem, cls)) runtime::logging::impl::log(0, code, format, args);
}

}  // namespace

void writer_trace(const char* format, ...) {
  // Checked before va_start, so a trace that is switched off costs only this test.
  if (!debug::CURL_WRT) return;
  va_list args;
  va_start(args, format);
  log_va(runtime::logging::SS_CURL, runtime::logging::msgclass::INFO, format, args);
  va_end(args);
}

void debug_trace(runtime::logging::subsystem_t subsystem, const char* format, ...) {
  if (!http::debug::g_debug_flag) return;
  va_list args;
  va_start(args, format);
  log_va(subsystem, runtime::logging::msgclass::INFO, format, args);
  va_end(args);
}

void ssh_trace(const char* format, ...) {
  if (!ssh::DEBUG) return;
  va_list args;
  va_start(args, format);
  log_va(runtime::logging::SS_NETWORK, runtime::logging::msgclass::INFO, format, args);
  va_end(args);
}

void log_at(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_va(subsystem, cls, format, args);
  va_end(args);
}

}  // namespace network::detail

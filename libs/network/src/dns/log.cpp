/*
 * Writes resolver log lines to the DNS subsystem when the given class is logged there. trace and
 * cache_trace write only while their debug switch is set, and cache_trace always uses class 2.
 */
#include "dns/log.h"

#include <cstdarg>

#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/logging/log.h"

namespace dns::detail {

namespace {

void vlog(unsigned cls, const char* format, va_list args) {
  // is_logged gives 0 for a class that is not logged, and then nothing is formatted.
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_DNS, cls)) {
    runtime::logging::impl::log(0, code, format, args);
  }
}

}  // namespace

void log(unsigned cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(cls, format, args);
  va_end(args);
}

void trace(unsigned cls, const char* format, ...) {
  if (!debug::g_dns_debug) return;
  va_list args;
  va_start(args, format);
  vlog(cls, format, args);
  va_end(args);
}

void cache_trace(const char* format, ...) {
  if (!debug::g_dns_cache_debug) return;
  va_list args;
  va_start(args, format);
  vlog(2, format, args);
  va_end(args);
}

}  // namespace dns::detail

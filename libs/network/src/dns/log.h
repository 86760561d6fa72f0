// Log lines of the resolver, on the "DNS" subsystem.
#pragma once

#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/logging/log.h"

namespace dns::detail {

template <class... Args>
void log(unsigned cls, const char* format, Args... args) {
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_DNS, cls)) {
    runtime::logging::log(code, format, args...);
  }
}

// A trace of the lookup engine, written only while KSTCSD_DEBUG_DNS is set.
template <class... Args>
void trace(unsigned cls, const char* format, Args... args) {
  if (debug::g_dns_debug) log(cls, format, args...);
}

// A trace of the DNS cache, written only while KSTCSD_DEBUG_DNS_CACHE is set.
template <class... Args>
void cache_trace(const char* format, Args... args) {
  if (debug::g_dns_cache_debug) log(2, format, args...);
}

}  // namespace dns::detail

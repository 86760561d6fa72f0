// Log lines of the resolver, on the "DNS" subsystem.
#pragma once

#include "runtime/text/format.h"

namespace dns::detail {

void log(unsigned cls, const char* format, ...) KST_PRINTF(2, 3);
// A trace of the lookup engine, written only while KSTCSD_DEBUG_DNS is set.
void trace(unsigned cls, const char* format, ...) KST_PRINTF(2, 3);
// A trace of the DNS cache (class ERROR), written only while KSTCSD_DEBUG_DNS_CACHE is set.
void cache_trace(const char* format, ...) KST_PRINTF(1, 2);

}  // namespace dns::detail

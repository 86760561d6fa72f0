// The debug lines of the TLS code: written to "SSL" at class ERROR, and only while the switch
// KSTCSD_NETWORK_TLS_DEBUG is on.
#pragma once

#include <string>

#include "runtime/logging/log.h"

extern "C" {
struct ssl_st;
}

namespace network::tls::detail {

// The log code of debug lines; 0 while they are off.
unsigned debug_code() noexcept;
void debug(const char* format, ...) KST_PRINTF(1, 2);
// The log code of "SSL" at `cls` whatever the switch; 0 when it is not logged.
unsigned logged(unsigned cls) noexcept;

// A count or size as the decimal text the debug lines show.
inline std::string text(unsigned long long n) { return std::to_string(n); }

// "Created %s implementation @%p supporting %u ciphers" and one line per cipher (at most
// 1000), at class DEBUG3.
void log_ciphers(const char* name, const void* object, const ssl_st* ssl);

// Builds the TLS library's load-time state (the memory BIO methods, the version text).
void load();

}  // namespace network::tls::detail

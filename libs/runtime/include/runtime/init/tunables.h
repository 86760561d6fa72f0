// The readers of KSTCSD_ environment tunables, and the tunables of this library.
//
// Every tunable is read once while the library loads (after the variables file has been
// applied to the environment); changing the environment later changes nothing. Other
// libraries read their own tunables with the same two readers from their load-time set-up.
#pragma once

#include <cstdint>

#include "runtime/stats/atomic.h"
#include "runtime/time/timegap.h"

namespace runtime {

// True when the variable exists, whatever its value ("0" and "no" count as set).
bool check_if_set(const char* name);

// The number threads that attached to the library since it was loaded.
extern atomic::value32u_t threads_started;

// Tunables of this library, set at load.
namespace brotli {
extern bool MEMORY_DEBUG;  // KSTCSD_BROTLI_MEMORY_DEBUG
}
namespace dynalib {
extern bool DEBUG;  // KSTCSD_DEBUG_DYNALIB
}
namespace security::exchange {
extern bool DEBUG;  // KSTCSD_DEBUG_GOST_EXCHANGE
}
namespace security::signature {
extern bool DEBUG;  // KSTCSD_DEBUG_GOST_SIGNATURE
}
namespace if_cache {
extern bool DEBUG;  // KSTCSD_DEBUG_IFCACHE
}
namespace zlib {
extern bool MEMORY_DEBUG;  // KSTCSD_DEBUG_ZLIB_MEMORY
extern bool DEBUG;         // KSTCSD_DEBUG_ZSTREAM
extern int memory_level;   // KSTCSD_ZLIB_MEMORY_LEVEL: 7, at most 9
extern int windows_size;   // KSTCSD_ZLIB_WINDOW_SIZE: 15, at most 15
}  // namespace zlib
namespace kstar::fs {
extern timegap_t data_ttl;  // KSTCSD_KSTARFS_DATA_TTL seconds: 60, at least 3
extern bool DEBUG;          // KSTCSD_KSTARFS_DEBUG
extern bool SHOW_FILES;     // KSTCSD_KSTARFS_SHOW_FILES
extern std::uint64_t max_data_size;  // KSTCSD_KSTARFS_MAX_DATA_SIZE: 1G, the most one content decodes to in memory
}  // namespace kstar::fs
namespace lwp {
extern unsigned int stack_size;  // KSTCSD_THREAD_STACK_SIZE: 0x80000, at least 0x10000
}

}  // namespace runtime

// The number the variable holds, or `default_value`, kept within [min, max]. A value may be
// decimal (an optional "+"), hexadecimal ("0x") or octal (leading "0"), with a last letter
// K, M or G multiplying by 2^10, 2^20 or 2^30. A value that does not convert is reported on
// standard error and gives the default.
std::uint64_t env_get_number(const char* name, std::uint64_t default_value, std::uint64_t min, std::uint64_t max);

// The number of processors the runtime assumes (KSTCSD_CPUs when positive, else the
// system's count), at least 1.
unsigned int cpu_found();

// The library banner; the same pointer on every call.
const char* runtime_signature();

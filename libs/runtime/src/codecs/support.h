// Internals shared by the codecs: the statistics scope, the traced allocator of zlib and
// brotli and the texts of its lines.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/logging/log.h"
#include "runtime/stats/monitoring.h"

namespace runtime::codecs {

using counter_t = atomic::value64u_t;

// Whether statistics were switched on; the size counters are updated only then.
inline bool stats_on() noexcept { return monitoring::stat::enabled(); }

// The statistics scope of one call: adds the call's thread CPU time to a time counter when
// statistics are on, and tells the call whether to update its other counters.
class stat_scope {
 public:
  explicit stat_scope(counter_t* counter) noexcept : active_(stats_on()), scope_(counter, false) {}
  bool active() const noexcept { return active_; }

 private:
  bool active_;
  monitoring::stat scope_;
};

// The reason text of the thread's current errors; errno and the last error stay as they are.
std::string last_error();

// "0x" and the pointer in upper-case hexadecimal digits.
std::string pointer_text(const void* p);
// A byte count grouped in threes with apostrophes, left-padded with blanks to 11 characters.
std::string grouped_size(uint64_t n);

// The bookkeeping of a traced allocator: current and maximum bytes.
struct memory_account {
  uint32_t current = 0;
  uint32_t maximum = 0;
};

// Allocation and release through the C heap; with `traced` the block is measured, logged as
// "<account> allc|free <block> <size>B" and counted in the account.
void* traced_alloc(memory_account* account, bool traced, size_t size, logging::subsystem_t where);
void traced_free(memory_account* account, bool traced, void* block, logging::subsystem_t where);
// Logs "<account> maxmem <max>B (<current>B now)" at class ERROR when `traced`.
void traced_report(const memory_account* account, bool traced, logging::subsystem_t where);

}  // namespace runtime::codecs

// Internals shared by the codecs: statistics counters and scopes, the log codes of the codec
// subsystems, and the number texts of the memory-account lines.
//
// The counters and the scope follow the runtime's statistics rules (updated only while
// statistics are switched on, CPU time in 10-ns ticks); the log codes stay 0 until the
// codec subsystems are registered with the logging tree.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/logging/log.h"

namespace runtime::codecs {

// A process-wide 64-bit statistics counter.
class counter_t {
 public:
  uint64_t operator+=(uint64_t amount) noexcept { return value_.fetch_add(amount) + amount; }
  uint64_t operator++() noexcept { return value_.fetch_add(1) + 1; }
  operator uint64_t() const noexcept { return value_.load(); }  // NOLINT: reads like a number

 private:
  std::atomic<uint64_t> value_{0};
};

// Statistics are off unless switched on.
inline std::atomic<bool> stat_enabled{false};

// Thread CPU time in 10-ns ticks.
inline uint64_t thread_cpu() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 100000000u + static_cast<uint64_t>(ts.tv_nsec) / 10u;
}

// Adds the thread CPU time of its life to a time counter when statistics were on at its
// start; reads no clock otherwise.
class stat_scope {
 public:
  explicit stat_scope(counter_t* counter) noexcept
      : counter_(stat_enabled.load(std::memory_order_relaxed) ? counter : nullptr),
        start_(counter_ != nullptr ? thread_cpu() : 0) {}
  ~stat_scope() {
    if (counter_ == nullptr) return;
    const uint64_t now = thread_cpu();
    if (now > start_) *counter_ += now - start_;
  }
  stat_scope(const stat_scope&) = delete;
  stat_scope& operator=(const stat_scope&) = delete;
  bool active() const noexcept { return counter_ != nullptr; }

 private:
  counter_t* counter_;
  uint64_t start_;
};

// Logging subsystems of the codecs.
enum class subsystem { zlib, zip, unzip, brotli };

// Message classes used here.
enum : logging::msgclass_t {
  CLS_ERROR = 2,
  CLS_WARNING = 3,
  CLS_TRACE = 6,
  CLS_TRACE1 = 7,
  CLS_DEBUG = 10,
  CLS_DEBUG2 = 12,
  CLS_DEBUG3 = 13,
};

// The log code of a message of the subsystem and class, 0 when nothing would be written.
inline unsigned log_code(subsystem, logging::msgclass_t) noexcept { return 0; }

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
void* traced_alloc(memory_account* account, bool traced, size_t size, subsystem where);
void traced_free(memory_account* account, bool traced, void* block, subsystem where);
// Logs "<account> maxmem <max>B (<current>B now)" at class ERROR when `traced`.
void traced_report(const memory_account* account, bool traced, subsystem where);

}  // namespace runtime::codecs

// The statistics of one call of a counted operation (quoting, base64, HMAC): one call and its
// input size when statistics are on, and its thread CPU time.
#pragma once

#include "runtime/stats/atomic.h"
#include "runtime/stats/monitoring.h"

#include <cstdint>

namespace runtime::operation_stat {

class scope {
 public:
  scope(atomic::value64u_t& calls, atomic::value64u_t& size, atomic::value64u_t& time, std::uint64_t bytes) noexcept
      : time_(&time, false) {
    if (!monitoring::stat::enabled()) return;
    ++calls;
    size += bytes;
  }

 private:
  monitoring::stat time_;
};

}  // namespace runtime::operation_stat

// Statistics are off in every program of the system and the runtime offers no switch for
// them, so tests of counters turn its flag on through the one door C++ leaves to a private
// static member: an explicit instantiation may name it.
#pragma once

#include "runtime/stats/monitoring.h"

namespace kst_testing {

namespace detail {
template <bool* Flag>
struct statistics_flag {
  friend bool* statistics_enabled() { return Flag; }
};
template struct statistics_flag<&runtime::monitoring::stat::enabled_s_>;
bool* statistics_enabled();
}  // namespace detail

// Statistics on for a scope.
class statistics_on {
 public:
  statistics_on() { *detail::statistics_enabled() = true; }
  ~statistics_on() { *detail::statistics_enabled() = false; }
  statistics_on(const statistics_on&) = delete;
  statistics_on& operator=(const statistics_on&) = delete;
};

}  // namespace kst_testing

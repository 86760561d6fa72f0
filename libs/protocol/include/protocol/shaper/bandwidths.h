// Bandwidth limits of the traffic shaper: a limit ID (transfers that name the same ID share
// one token bucket), a rate in bytes per second and a week schedule of other rates.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "protocol/timemap/timemap.h"

namespace network::proto::shaper {

struct bandwidth_t {
  // As a bandwidth: no limit.
  static constexpr std::uint64_t unlimited = UINT64_MAX;
};

struct bandwidth_period_t {
  timemap::impl<15> week;  // the quarter hours of the week (local time) where it applies
  std::uint64_t bandwidth;
};

struct bandwidths_t {
  std::string id;  // compared byte for byte; the empty ID is an ordinary ID
  // Transfers a worker serves per round (0: all); only the controller's default bandwidths
  // use it.
  std::uint32_t queue_size = 0;
  // Bytes per second where no schedule entry applies: unlimited lets everything pass, 0
  // nothing.
  std::uint64_t bandwidth = bandwidth_t::unlimited;
  // The first entry whose week holds the current point applies.
  std::list<bandwidth_period_t> schedule;
};

using sh_bandwidths_t = std::shared_ptr<bandwidths_t>;

// Made at load: empty ID, KSTCSD_SHAPER_DEFAULT_QUEUESIZE (0) and
// KSTCSD_SHAPER_DEFAULT_BANDWIDTH (unlimited), no schedule.
extern sh_bandwidths_t empty_bandwidths;
// KSTCSD_SHAPER_DEBUG: traces of the token buckets at DEBUG3.
extern bool DEBUG;

}  // namespace network::proto::shaper

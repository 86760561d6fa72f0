// Switches and tunables used only inside the library, read at load with the exported ones.
#pragma once

#include <cstdint>

namespace network::detail {

// False when KSTCSD_NO_REQUEST_CACHE is set: requests are then allocated and freed directly.
extern bool request_cache_enabled;

// KSTCSD_DISCOVERY_MAX_SENDERS (64, 1 to 65536): the senders one exploration hears; datagrams
// from further senders are dropped.
extern std::uint32_t discovery_max_senders;

}  // namespace network::detail

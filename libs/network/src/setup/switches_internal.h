// Switches used only inside the library, read at load with the exported ones.
#pragma once

namespace network::detail {

// False when KSTCSD_NO_REQUEST_CACHE is set: requests are then allocated and freed directly.
extern bool request_cache_enabled;

}  // namespace network::detail

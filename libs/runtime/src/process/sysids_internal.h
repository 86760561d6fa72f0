// The load-time step of the identifier caches.
#pragma once

namespace runtime::utilities::detail {

// Caches the process identifier and arranges for both caches to be refreshed in a forked child.
void cache_process_id() noexcept;

}  // namespace runtime::utilities::detail

// The request memory cache: storage for request objects. Blocks of up to 256 bytes are kept
// after release in 64 size classes (4, 8, ... 256 bytes) and handed out again, most recently
// released first; larger blocks come from the heap and go back to it. With the switch
// KSTCSD_NO_REQUEST_CACHE every block comes straight from operator new.
#pragma once

#include <cstddef>

namespace network::impl::request_cache {

// At least `size` usable bytes; std::bad_alloc when the heap fails.
void* allocate(std::size_t size);
// Gives back a block that allocate returned.
void release(void* object) noexcept;

}  // namespace network::impl::request_cache

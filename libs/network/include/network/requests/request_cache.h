// The report of the request memory cache: the storage of requests (request_queue.h) comes from
// 64 size classes of 4 to 256 bytes whose freed blocks are kept for reuse.
#pragma once

#include <cstdint>
#include <functional>

namespace network::transport::stat {

struct request_queue_stat {
  // (class size in bytes, allocations asked, allocations served from the cache, blocks cached
  // now, released blocks that found the class full and went back to the heap)
  std::function<void(const std::uint64_t& size, const std::uint64_t& requests, const std::uint64_t& reused,
                     const std::int64_t& entries, const std::uint64_t& freed)>
      report;
};

// Calls the report once for every size class that has been asked for a block, smallest first.
// The figures are read without locking, so a class that other threads use at the same time
// may show the middle of a change. An empty function raises std::bad_function_call at the
// first class reported.
void request_queue(const request_queue_stat& report);

}  // namespace network::transport::stat

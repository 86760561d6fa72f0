// The request memory cache.
//
// Each size class has one slot whose `head` word is at the same time its lock and the head of
// its list of free blocks: 0 while a thread holds the slot, 1 when the list is empty, else the
// address of the first cached block. A thread takes the slot by exchanging the word with 0 and
// releases it by storing the new head. Nothing else (the heap, logging, the 64-bit counters)
// is touched while a slot is held.
//
// Every block starts with a header word: the block's size (a multiple of 4) while the object
// lives, the link to the next cached block (1 in the last) while it waits in a list.
#include "requests/request_cache.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "network/requests/request_cache.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/logging/log.h"
#include "runtime/stats/atomic.h"
#include "setup/switches_internal.h"

namespace network::impl {

struct request_cache_slot {
  std::atomic<std::uintptr_t> head{1};
  // Blocks in the list: read and written only by the thread that holds the slot, so plain
  // (relaxed) loads and stores keep it without a locked instruction.
  std::atomic<std::int32_t> count{0};
  std::uint32_t capacity = 10000;      // the most blocks the list keeps
  runtime::atomic::value64u_t requests;  // allocations asked of this class
  runtime::atomic::value64u_t reused;    // allocations served from the list
  runtime::atomic::value64u_t freed;     // releases that found the list full
  std::atomic<std::int32_t> entries{0};  // the list's length as reports and traces see it
};

namespace {

using header_t = std::uintptr_t;
constexpr std::uintptr_t k_held = 0;
constexpr std::uintptr_t k_empty = 1;
constexpr std::size_t k_classes = 64;

// Slots on cache lines of their own: threads working on different classes do not meet.
struct alignas(64) padded_slot : request_cache_slot {};

constinit padded_slot g_slots[k_classes];

// Frees the cached blocks when the library unloads.
struct cache_cleaner {
  ~cache_cleaner() {
    for (padded_slot& s : g_slots) {
      std::uintptr_t link = s.head.exchange(k_empty);
      for (std::int32_t n = s.count.exchange(0); n > 0 && link > k_empty; --n) {
        auto* block = reinterpret_cast<header_t*>(link);
        link = *block;
        std::free(block);
      }
      s.entries = 0;
    }
  }
} g_cleaner;

// Class c holds blocks of 4 (c + 1) bytes; 0 bytes count as class 0.
constexpr std::size_t class_of(std::size_t n) noexcept { return n == 0 ? 0 : (n + 3) / 4 - 1; }

std::uintptr_t lock(request_cache_slot& s) noexcept {
  std::uintptr_t value;
  while ((value = s.head.exchange(k_held, std::memory_order_acquire)) == k_held) {
  }
  return value;
}

void unlock(request_cache_slot& s, std::uintptr_t head) noexcept { s.head.store(head, std::memory_order_release); }

unsigned trace_code() noexcept {
  return debug::REQUEST ? runtime::logging::is_logged(runtime::logging::SS_REQDEBUG, runtime::logging::msgclass::ERROR)
                        : 0;
}

// Sizes are shown with %p, in hexadecimal.
void* as_pointer(std::size_t n) noexcept { return reinterpret_cast<void*>(n); }

header_t* heap_block(std::size_t size) {
  auto* block = static_cast<header_t*>(std::malloc(size + sizeof(header_t)));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace request_cache {

void* allocate(std::size_t n) {
  if (!detail::request_cache_enabled) return ::operator new(n);
  const std::size_t c = class_of(n);
  const std::size_t size = 4 * (c + 1);
  if (c >= k_classes) {
    header_t* block = heap_block(size);
    *block = size;
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "cache: object %p pure  (%p bytes)", static_cast<void*>(block + 1), as_pointer(n));
    return block + 1;
  }

  request_cache_slot& s = g_slots[c];
  s.requests.add(1);
  const std::uintptr_t head = lock(s);
  header_t* block;
  const char* event;
  std::int32_t entries;
  if (const std::int32_t cached = s.count.load(std::memory_order_relaxed); cached > 0) {
    s.count.store(cached - 1, std::memory_order_relaxed);
    block = reinterpret_cast<header_t*>(head);
    unlock(s, *block);
    entries = s.entries.fetch_sub(1) - 1;
    s.reused.add(1);
    event = "reuse";
  } else {
    unlock(s, head);
    block = heap_block(size);
    entries = s.entries.load();
    event = "alloc";
  }
  *block = size;
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "cache: object %p %s (%d entries, %p bytes)", static_cast<void*>(block + 1), event,
                          entries, as_pointer(n));
  return block + 1;
}

void release(void* object) noexcept {
  if (!detail::request_cache_enabled) {
    ::operator delete(object);
    return;
  }
  header_t* const block = static_cast<header_t*>(object) - 1;
  const std::size_t size = *block;
  const std::size_t c = class_of(size);
  if (c >= k_classes) {
    std::free(block);
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "cache: object %p dropd (%p bytes)", object, as_pointer(size));
    return;
  }

  request_cache_slot& s = g_slots[c];
  const std::uintptr_t head = lock(s);
  const char* event;
  std::int32_t entries;
  if (const std::int32_t cached = s.count.load(std::memory_order_relaxed);
      static_cast<std::uint32_t>(cached) < s.capacity) {
    s.count.store(cached + 1, std::memory_order_relaxed);
    *block = head;
    unlock(s, reinterpret_cast<std::uintptr_t>(block));
    entries = s.entries.fetch_add(1) + 1;
    event = "cache";
  } else {
    unlock(s, head);
    s.freed.add(1);
    std::free(block);
    entries = s.entries.load();
    event = "freed";
  }
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "cache: object %p %s (%d entries, %p bytes)", object, event, entries, as_pointer(size));
}

}  // namespace request_cache

}  // namespace network::impl

namespace network::transport::stat {

void request_queue(const request_queue_stat& report) {
  for (std::size_t c = 0; c < impl::k_classes; ++c) {
    const impl::request_cache_slot& s = impl::g_slots[c];
    const std::uint64_t requests = s.requests;
    if (requests == 0) continue;
    report.report(4 * (c + 1), requests, s.reused, static_cast<std::int64_t>(s.entries.load()), s.freed);
  }
}

}  // namespace network::transport::stat

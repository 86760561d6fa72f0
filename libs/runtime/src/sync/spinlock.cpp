/*
 * Supplies the operations behind spinlock, which the class calls through five function pointers on
 * a small raw storage. By default the storage holds an atomic word with the holder's kernel thread
 * id, taken by compare-and-swap and waited for by spinning. select_spinlock_operations can switch
 * to owner-checking variants, or to a mutex_record pointer in place of the word. The constructor
 * and the other operations must come from the same set, because the two storage layouts differ, so
 * the choice has to be made before any spinlock is built. Every variant updates the spinlock
 * statistics, and the mutex fallback also the mutex ones.
 */
#include "runtime/sync/spinlock.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "sync/internals.h"
#include "sync/spinlock_setup.h"

namespace runtime::syncers {

using exceptions_namespace::spinlock_exception;

namespace {

// Busy-wait rounds with a pause instruction before the waiting thread starts yielding its
// processor on every round.
constexpr unsigned k_spins_before_yield = 100;

// The spinning variants keep the holder's thread identifier in the first word (0: free).
std::atomic<std::uint32_t>& word(char* storage) {
  // launder yields the atomic that spin_ctor placed into this storage.
  return *std::launder(reinterpret_cast<std::atomic<std::uint32_t>*>(storage));
}

// Thread ids are never 0, so 0 can mean free; the id is truncated to 32 bits to fit the word.
std::uint32_t me() noexcept { return static_cast<std::uint32_t>(detail::thread_id()); }

// Emits the x86 pause hint used between the early spin rounds.
inline void cpu_relax() noexcept { __builtin_ia32_pause(); }

void spin_until_taken(std::atomic<std::uint32_t>& w, std::uint32_t id) noexcept {
  // The word is read before each exchange attempt, so while the lock is held waiters only read it
  // and do not write the shared cache line.
  for (unsigned spins = 0;; ++spins) {
    if (w.load(std::memory_order_relaxed) == 0) {
      std::uint32_t expected = 0;
      // The weak exchange may fail spuriously, which the loop simply retries; acquire pairs with
      // the release store on unlock.
      if (w.compare_exchange_weak(expected, id, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    // The first 100 rounds pause; after that each round yields the processor, for instance letting
    // a preempted holder run.
    if (spins < k_spins_before_yield) cpu_relax();
    else sched_yield();
  }
}

void spin_ctor(char* storage) {
  new (storage) std::atomic<std::uint32_t>(0);
  detail::spinlock::ctor.add(1);
}

void spin_dtor(char*) { detail::spinlock::dtor.add(1); }

// Takes the lock; the holder's second lock would spin for ever and is refused.
void spin_lock(char* storage) {
  std::atomic<std::uint32_t>& w = word(storage);
  const std::uint32_t id = me();
  std::uint32_t expected = 0;
  // On failure expected holds the current holder, so the recursion check adds nothing to the
  // uncontended path.
  if (!w.compare_exchange_strong(expected, id, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (expected == id) spinlock_exception::raise("recursive spinlock lock");
    spin_until_taken(w, id);
  }
  detail::spinlock::take.add(1);
}

bool spin_trylock(char* storage) {
  std::uint32_t expected = 0;
  // No recursion check here: the holder's own try just fails and counts as tried.
  if (word(storage).compare_exchange_strong(expected, me(), std::memory_order_acquire, std::memory_order_relaxed)) {
    detail::spinlock::take.add(1);
    return true;
  }
  detail::spinlock::tried.add(1);
  return false;
}

// Only the holder writes the word while it is held, so a plain release store frees it.
void spin_unlock(char* storage) {
  std::atomic<std::uint32_t>& w = word(storage);
  // Only a free word is refused; which thread unlocks is not checked.
  if (w.load(std::memory_order_relaxed) == 0) spinlock_exception::raise("not locked spinlock");
  w.store(0, std::memory_order_release);
  detail::spinlock::free.add(1);
}

bool spin_trylock_checked(char* storage) {
  if (word(storage).load(std::memory_order_relaxed) == me()) spinlock_exception::raise("recursive spinlock try_lock");
  return spin_trylock(storage);
}

// Only the holder may unlock; anybody else leaves the word as it is.
void spin_unlock_checked(char* storage) {
  const std::uint32_t id = me();
  std::uint32_t expected = id;
  // On failure expected receives the actual holder, or 0 if free, which the message reports.
  if (!word(storage).compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) {
    spinlock_exception::raise("owner of this spinlock is %lu, not current %lu", static_cast<unsigned long>(expected),
                              static_cast<unsigned long>(id));
  }
  detail::spinlock::free.add(1);
}

// Fallback: the storage holds the record of a counted mutex.
mutex_record*& held_record(char* storage) { return *std::launder(reinterpret_cast<mutex_record**>(storage)); }

void mutex_ctor(char* storage) {
  // The storage keeps just a pointer; the record itself is heap-allocated.
  new (storage) mutex_record*(create_mutex_record());
  detail::mutex::ctor.add(1);
  // Counted as both a mutex and a spinlock, so both statistics lines include it.
  detail::spinlock::ctor.add(1);
}

void mutex_dtor(char* storage) {
  detail::mutex::dtor.add(1);
  destroy_mutex_record(held_record(storage));
  detail::spinlock::dtor.add(1);
}

void mutex_lock(char* storage) {
  // Goes through the mutex counters and owner check, so fallback locks appear in the mutex totals
  // and recursion is refused.
  record_xlock(held_record(storage), k_mutex_counters);
  detail::spinlock::take.add(1);
}

bool mutex_trylock(char* storage) {
  const bool taken = record_try_xlock(held_record(storage), k_mutex_counters);
  (taken ? detail::spinlock::take : detail::spinlock::tried).add(1);
  return taken;
}

void mutex_unlock(char* storage) {
  record_unlock(held_record(storage), k_mutex_counters);
  detail::spinlock::free.add(1);
}

}  // namespace

// Both storage layouts must fit within 8 bytes.
static_assert(sizeof(std::atomic<std::uint32_t>) <= 8 && sizeof(mutex_record*) <= 8);

// Busy-wait variants without owner checks are in effect until select_spinlock_operations is
// called.
spinlock::storage_fn spinlock::fctor = spin_ctor;
spinlock::storage_fn spinlock::fdtor = spin_dtor;
spinlock::storage_fn spinlock::flock = spin_lock;
spinlock::try_fn spinlock::ftrylock = spin_trylock;
spinlock::storage_fn spinlock::funlock = spin_unlock;

void select_spinlock_operations(bool spinning, bool debug) noexcept {
  // Without spinning, debug has no effect: the mutex record always checks ownership.
  if (!spinning) {
    spinlock::fctor = mutex_ctor;
    spinlock::fdtor = mutex_dtor;
    spinlock::flock = mutex_lock;
    spinlock::ftrylock = mutex_trylock;
    spinlock::funlock = mutex_unlock;
    return;
  }
  spinlock::fctor = spin_ctor;
  spinlock::fdtor = spin_dtor;
  spinlock::flock = spin_lock;
  spinlock::ftrylock = debug ? spin_trylock_checked : spin_trylock;
  spinlock::funlock = debug ? spin_unlock_checked : spin_unlock;
}

}  // namespace runtime::syncers

/*
 * Tests the spinlock: mutual exclusion under eight threads; the ctor, tried and free counters;
 * and, when spinlocks are enabled and not in debug mode, the exceptions for an unlock while not
 * locked and a recursive lock.
 */
#include "runtime/sync/spinlock.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "init/tunables_internal.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/guards.h"
#include "text/error_text.h"

namespace {

namespace detail = runtime::syncers::detail;
using runtime::syncers::spinlock;

TEST(Spinlock, KeepsThreadsApart) {
  spinlock lock;
  long shared = 0;
  std::vector<std::thread> threads;
  // Eight threads of 20000 increments give 160000.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        runtime::syncers::xlock_guard guard(lock);
        shared = shared + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 160000);
}

TEST(Spinlock, TryAndCounters) {
  const std::uint64_t ctor = detail::spinlock::ctor;
  spinlock lock;
  EXPECT_EQ(detail::spinlock::ctor - ctor, 1u);
  lock.lock();
  const std::uint64_t tried = detail::spinlock::tried;
  bool got = true;
  // The try from another thread fails while the lock is held and adds one to tried.
  std::thread([&] { got = lock.try_lock(); }).join();
  EXPECT_FALSE(got);
  EXPECT_EQ(detail::spinlock::tried - tried, 1u);
  const std::uint64_t frees = detail::spinlock::free;
  lock.unlock();
  EXPECT_EQ(detail::spinlock::free - frees, 1u);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(Spinlock, RelockAndStrayUnlockAreRefused) {
  // The other variants are run by the load-time tests.
  if (!runtime::tunables::spinlocks_enabled || runtime::tunables::spinlock_debug) GTEST_SKIP();
  // In this configuration neither refused call changes the state: after the one real unlock,
  // try_lock succeeds.
  spinlock lock;
  EXPECT_EQ(error_text<exceptions_namespace::spinlock_exception>([&] { lock.unlock(); }), "not locked spinlock");
  lock.lock();
  EXPECT_EQ(error_text<exceptions_namespace::spinlock_exception>([&] { lock.lock(); }), "recursive spinlock lock");
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace

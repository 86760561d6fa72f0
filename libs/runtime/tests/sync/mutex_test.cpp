/*
 * Typed tests run the same checks on mutex and rmutex. A holder that locks or tries again gets an
 * exception instead of nesting, and an unlock by a thread that does not hold the lock is refused.
 * counters_of maps each type to its own detail counters, so the tests can compare counter deltas.
 * free_for_others probes the lock from a fresh thread. After these come a lifetime count for mutex
 * and checks of the guard's early release and its unlock during unwinding.
 */
#include "runtime/sync/mutex.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/guards.h"
#include "text/error_text.h"

namespace {

namespace detail = runtime::syncers::detail;
using exceptions_namespace::mutex_exception;

// Declared but never defined, so a lock type without a specialization fails to compile in the
// typed tests.
template <class Lock>
struct counters_of;
template <>
struct counters_of<runtime::syncers::mutex> {
  static auto& take() { return detail::mutex::take; }
  static auto& tried() { return detail::mutex::tried; }
  static auto& free() { return detail::mutex::free; }
};
template <>
struct counters_of<runtime::syncers::rmutex> {
  static auto& take() { return detail::rmutex::take; }
  static auto& tried() { return detail::rmutex::tried; }
  static auto& free() { return detail::rmutex::free; }
};

template <class Lock>
class ExclusiveLock : public ::testing::Test {};
using lock_types = ::testing::Types<runtime::syncers::mutex, runtime::syncers::rmutex>;
TYPED_TEST_SUITE(ExclusiveLock, lock_types);

// True when another thread can take the lock right now (it gives it back at once).
template <class Lock>
bool free_for_others(Lock& lock) {
  bool taken = false;
  // The probe needs a separate thread because a try by the holder throws rather than returning
  // false. A successful take is undone at once, so the lock is left as it was.
  std::thread([&] {
    taken = lock.try_xlock();
    if (taken) lock.unlock();
  }).join();
  return taken;
}

TYPED_TEST(ExclusiveLock, RelockIsRefusedAndTheLockStaysHeldOnce) {
  using C = counters_of<TypeParam>;
  TypeParam lock;
  lock.xlock();
  // Both lock types refuse a second take by the holder, and the lock is still held only once: a
  // single unlock makes it free for others.
  EXPECT_EQ(error_text<mutex_exception>([&] { lock.xlock(); }), "unable to lock critical section recursively");
  EXPECT_EQ(error_text<mutex_exception>([&] { lock.try_xlock(); }),
            "unable to try to lock critical section recursively");
  EXPECT_FALSE(free_for_others(lock));
  lock.unlock();
  EXPECT_TRUE(free_for_others(lock));

  const std::uint64_t frees = C::free();
  // The unlock of a lock nobody holds throws, yet it still adds one to free.
  EXPECT_EQ(error_text<mutex_exception>([&] { lock.unlock(); }), "unable to try to unlock critical section");
  EXPECT_EQ(C::free() - frees, 1u);
}

TYPED_TEST(ExclusiveLock, TryWhileAnotherThreadHoldsCountsTried) {
  using C = counters_of<TypeParam>;
  TypeParam lock;
  lock.xlock();
  const std::uint64_t tried = C::tried();
  const std::uint64_t take = C::take();
  EXPECT_FALSE(free_for_others(lock));
  // The other thread's failed try adds one to tried and nothing to take.
  EXPECT_EQ(C::tried() - tried, 1u);
  EXPECT_EQ(C::take() - take, 0u);

  // Another thread cannot release it either; it stays held.
  std::string refused;
  // An unlock from a thread that is not the holder throws the same message as a stray unlock, and
  // the lock stays held.
  std::thread([&] { refused = error_text<mutex_exception>([&] { lock.unlock(); }); }).join();
  EXPECT_EQ(refused, "unable to try to unlock critical section");
  EXPECT_FALSE(free_for_others(lock));
  lock.unlock();
}

TYPED_TEST(ExclusiveLock, KeepsThreadsApart) {
  TypeParam lock;
  long shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        runtime::syncers::xlock_guard guard(lock);
        shared = shared + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 20000 increments give 80000; a lost update would show as a smaller total.
  EXPECT_EQ(shared, 80000);
}

TEST(Mutex, CountsItsLife) {
  const std::uint64_t ctors = detail::mutex::ctor;
  const std::uint64_t dtors = detail::mutex::dtor;
  { runtime::syncers::mutex m; }
  EXPECT_EQ(detail::mutex::ctor - ctors, 1u);
  EXPECT_EQ(detail::mutex::dtor - dtors, 1u);
  EXPECT_EQ(runtime::syncers::mutex::type, 0);
  EXPECT_STREQ(runtime::syncers::mutex::type_name, "std::mutex");
}

TEST(Guards, ReleaseEarlyAndOnUnwind) {
  runtime::syncers::mutex m;
  {
    runtime::syncers::xlock_guard guard(m);
    // release gives the lock back before the guard's scope ends, and the guard's destructor then
    // has nothing left to unlock.
    guard.release();
    EXPECT_TRUE(free_for_others(m));
  }
  try {
    runtime::syncers::xlock_guard guard(m);
    // The thrown int shows the guard's destructor unlocks during unwinding.
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(free_for_others(m));
}

}  // namespace

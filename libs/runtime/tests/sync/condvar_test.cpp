#include "runtime/sync/condvar.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/guards.h"
#include "runtime/time/timers.h"
#include "text/error_text.h"

namespace {

namespace detail = runtime::syncers::detail;
using runtime::syncers::condvar;
using runtime::syncers::mutex;
using runtime::timegap_t;
using runtime::timestamp_t;

std::uint64_t elapsed_ms(std::uint64_t since_ns) { return (runtime::timers::steady() - since_ns) / 1000000; }

// True when the calling thread still holds `m` (its relock is refused).
bool held_by_me(mutex& m) {
  return error_text<exceptions_namespace::mutex_exception>([&] { m.xlock(); }) ==
         "unable to lock critical section recursively";
}

TEST(Condvar, InfiniteGapWaitsForTheSignal) {
  mutex m;
  condvar cv;
  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime::syncers::xlock_guard guard(m);
    ready = true;
    cv.signal();
  });
  runtime::syncers::xlock_guard guard(m);
  const std::uint64_t takes = detail::condvar::take;
  while (!ready) EXPECT_TRUE(cv.wait(m, timegap_t::infinite()));
  EXPECT_GE(detail::condvar::take - takes, 1u);
  guard.release();
  signaller.join();
}

TEST(Condvar, ShortAndPastLimits) {
  mutex m;
  condvar cv;
  runtime::syncers::xlock_guard guard(m);
  const std::uint64_t tried = detail::condvar::tried;
  EXPECT_FALSE(cv.wait(m, timegap_t(0, 0)));
  EXPECT_FALSE(cv.wait(m, timegap_t(-5, 0)));
  const std::uint64_t start = runtime::timers::steady();
  EXPECT_FALSE(cv.wait(m, timegap_t::from_ticks(1)));  // 10 ns: waits 1 ms
  EXPECT_GE(runtime::timers::steady() - start, 1000000u);
  EXPECT_EQ(detail::condvar::tried - tried, 3u);

  const std::uint64_t takes = detail::mutex::take;
  EXPECT_FALSE(cv.wait(m, timestamp_t::now() - timegap_t(1, 0)));
  EXPECT_EQ(detail::condvar::tried - tried, 4u);
  EXPECT_EQ(detail::mutex::take, takes);  // the caller's mutex was never released
  EXPECT_TRUE(held_by_me(m));
}

TEST(Condvar, SignalWithoutWaiterIsLost) {
  mutex m;
  condvar cv;
  cv.signal();
  runtime::syncers::xlock_guard guard(m);
  const std::uint64_t start = runtime::timers::steady();
  EXPECT_FALSE(cv.wait(m, timegap_t(50, -3)));
  EXPECT_GE(elapsed_ms(start), 49u);
  EXPECT_TRUE(held_by_me(m));
}

TEST(Condvar, SingleSignalWakesOneWaiter) {
  mutex m;
  condvar cv;
  std::atomic<int> woken{0};
  int waiting = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      runtime::syncers::xlock_guard guard(m);
      ++waiting;
      // The other one gives up long after the signal, whatever the load.
      if (cv.wait(m, timegap_t(3, 0))) ++woken;
    });
  }
  for (;;) {
    runtime::syncers::xlock_guard guard(m);
    if (waiting == 2) break;
    guard.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cv.signal();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 1);
}

// The broadcaster holds the caller's mutex while it signals, so the woken threads can leave
// their waits but not retake the mutex. When signal returns, each of them must already have
// left: that is one release of the internal lock per waiter, plus the broadcaster's two.
void broadcast_waits_for_every_waiter(bool timed) {
  mutex m;
  condvar cv(true);
  int waiting = 0;
  int done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      runtime::syncers::xlock_guard guard(m);
      ++waiting;
      if (timed) EXPECT_TRUE(cv.wait(m, timegap_t(30, 0)));
      else cv.wait(m);
      ++done;
    });
  }
  m.xlock();
  while (waiting < 3) {
    m.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m.xlock();
  }
  const std::uint64_t frees = detail::mutex::free;
  cv.signal();
  EXPECT_EQ(detail::mutex::free - frees, 5u);
  EXPECT_EQ(done, 0);
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 3);
  // Nobody is left inside a wait: a further broadcast has nothing to wait for.
  cv.signal();
}

TEST(Condvar, BroadcastReturnsAfterEveryWaiterLeft) { broadcast_waits_for_every_waiter(false); }

TEST(Condvar, BroadcastReturnsAfterEveryTimedWaiterLeft) { broadcast_waits_for_every_waiter(true); }

TEST(Condvar, WaitWithoutTheMutexIsRefusedAndLeavesNoWaiter) {
  mutex m;
  condvar cv(true);
  EXPECT_EQ(error_text<exceptions_namespace::mutex_exception>([&] { cv.wait(m); }),
            "unable to try to unlock critical section");
  cv.signal();  // would wait for ever for a waiter that never left
}

TEST(Condvar, ManyRoundsOfProducerAndConsumer) {
  mutex m;
  condvar cv;
  int queue = 0;
  int consumed = 0;
  std::thread consumer([&] {
    runtime::syncers::xlock_guard guard(m);
    while (consumed < 10000) {
      while (queue == 0) cv.wait(m, timegap_t(1, 0));
      --queue;
      ++consumed;
    }
  });
  for (int i = 0; i < 10000; ++i) {
    runtime::syncers::xlock_guard guard(m);
    ++queue;
    cv.signal();
  }
  consumer.join();
  EXPECT_EQ(consumed, 10000);
}

}  // namespace

/*
 * Tests the event and semaphore primitives: events that let one waiter through per signal versus
 * ones that stay signalled until reset, relative and absolute time limits, and the detail
 * counters, where a wait that gives up adds to tried and one that succeeds adds to take. The
 * semaphore tests cover taking units down to zero, being woken by posts from another thread, and
 * refusing counts above 0x7FFFFFFF at creation or on post.
 */
#include "runtime/sync/event.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/semaphore.h"
#include "runtime/time/timers.h"
#include "text/error_text.h"

namespace {

namespace detail = runtime::syncers::detail;
using runtime::syncers::event;
using runtime::syncers::semaphore;
using runtime::timegap_t;
using runtime::timestamp_t;

TEST(Event, AutoResetLetsOneThrough) {
  event e;
  // A default event starts unsignalled, and one successful try consumes the signal, so the next
  // try fails again.
  EXPECT_FALSE(e.try_wait());
  e.signal();
  EXPECT_TRUE(e.try_wait());
  EXPECT_FALSE(e.try_wait());

  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  // The others give up after a while far beyond the signal's delay, even on a loaded machine.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (e.wait(timegap_t(3, 0))) ++through;
    });
  }
  // The pause lets all three threads block before the single signal. Only one of them returns
  // true; the other two give up after their 3-second limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  e.signal();
  for (auto& t : threads) t.join();
  EXPECT_EQ(through, 1);
}

TEST(Event, ManualResetStaysSignalled) {
  // Built signalled and staying signalled: repeated tries and waits all succeed until reset clears
  // it.
  event e(true, true);
  EXPECT_TRUE(e.try_wait());
  EXPECT_TRUE(e.wait(timegap_t(0, 0)));
  e.wait();
  e.reset();
  EXPECT_FALSE(e.try_wait());

  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
    e.wait();
    ++through;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One signal releases all three blocked threads, because a wait does not consume the signal
  // here.
  e.signal();
  for (auto& t : threads) t.join();
  EXPECT_EQ(through, 3);
}

TEST(Event, LimitsAndCounters) {
  event e;
  const std::uint64_t tried = detail::event::tried;
  const std::uint64_t take = detail::event::take;
  const std::uint64_t start = runtime::timers::steady();
  // This limit must pass at least 20 ms, which is 20,000,000 ns on the steady clock, before the
  // wait fails.
  EXPECT_FALSE(e.wait(timegap_t(20, -3)));
  EXPECT_GE(runtime::timers::steady() - start, 20000000u);
  EXPECT_FALSE(e.wait(timestamp_t::now() - timegap_t(1, 0)));
  // A deadline already past and one 10 ms ahead both fail. Together with the wait above, three
  // refused waits add exactly three to tried.
  EXPECT_FALSE(e.wait(timestamp_t::now() + timegap_t(10, -3)));
  EXPECT_EQ(detail::event::tried - tried, 3u);
  e.signal();
  EXPECT_TRUE(e.wait(timegap_t::infinite()));
  e.signal();
  EXPECT_TRUE(e.wait(timestamp_t::infinite()));
  // Only the two waits that found a signal add to take, whether the infinite limit was given as a
  // gap or as a timestamp.
  EXPECT_EQ(detail::event::take - take, 2u);
}

TEST(Semaphore, CountsUnits) {
  // Starts with two units. The try and the zero-gap wait take one each, leaving none for the third
  // try.
  semaphore s(2);
  EXPECT_TRUE(s.try_wait());
  EXPECT_TRUE(s.wait(timegap_t(0, 0)));
  EXPECT_FALSE(s.try_wait());
  const std::uint64_t tried = detail::semaphore::tried;
  EXPECT_FALSE(s.wait(timegap_t(10, -3)));
  EXPECT_FALSE(s.wait(timestamp_t::now() - timegap_t(1, 0)));
  EXPECT_EQ(detail::semaphore::tried - tried, 2u);

  // Three units posted after 20 ms feed the untimed, infinite and 5-second waits below, so the
  // last try finds the count back at zero.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) s.post();
  });
  s.wait();
  EXPECT_TRUE(s.wait(timegap_t::infinite()));
  EXPECT_TRUE(s.wait(timestamp_t::now() + timegap_t(5, 0)));
  poster.join();
  EXPECT_FALSE(s.try_wait());
}

TEST(Semaphore, CountIsBounded) {
  // Only the message prefix is compared, because text follows it. The count 0x80000000 is refused,
  // while 0x7FFFFFFF is accepted but cannot be posted past; a unit can still be taken after the
  // failed post.
  const std::string create = error_text<exceptions_namespace::semaphore_exception>([] { semaphore s(0x80000000u); });
  EXPECT_EQ(create.rfind("unable to create semaphore because of invalid argument", 0), 0u) << create;

  semaphore full(0x7FFFFFFF);
  const std::string post = error_text<exceptions_namespace::semaphore_exception>([&] { full.post(); });
  EXPECT_EQ(post.rfind("unable to post semaphore because of ", 0), 0u) << post;
  EXPECT_TRUE(full.try_wait());
}

}  // namespace

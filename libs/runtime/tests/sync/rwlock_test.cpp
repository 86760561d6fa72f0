#include "runtime/sync/rwlock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/guards.h"
#include "text/error_text.h"

namespace {

namespace detail = runtime::syncers::detail;
using runtime::syncers::rwlock;

// Runs a test body with the writer preference switched as asked.
class preference {
 public:
  explicit preference(bool on) : saved_(rwlock::write_prefered) { rwlock::write_prefered = on; }
  ~preference() { rwlock::write_prefered = saved_; }

 private:
  bool saved_;
};

// An ordered log of who got the lock.
class journal {
 public:
  void add(const std::string& who) {
    runtime::syncers::xlock_guard guard(lock_);
    order_ += who;
  }
  std::string order() {
    runtime::syncers::xlock_guard guard(lock_);
    return order_;
  }

 private:
  runtime::syncers::mutex lock_;
  std::string order_;
};

// The waits on condition variables so far. A thread that waits for the lock is counted in
// while it still holds the lock's own mutex, after it counted itself among the waiters: once the
// count has grown, an unlock sees it waiting.
std::uint64_t waits() { return detail::condvar::take; }

// Waits until the count of waits reaches `count`; false after a minute.
bool waiting(std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (waits() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Time for a thread that is wrongly let through to show.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(Rwlock, TriesAndTheirCounters) {
  rwlock lock;
  lock.xlock();
  const std::uint64_t stake = detail::rwlock::stake;
  bool got = true;
  std::thread([&] { got = lock.try_slock(); }).join();
  EXPECT_FALSE(got);
  EXPECT_EQ(detail::rwlock::stake - stake, 1u);
  std::thread([&] { got = lock.try_xlock(); }).join();
  EXPECT_FALSE(got);
  lock.unlock();

  EXPECT_TRUE(lock.try_slock());
  EXPECT_TRUE(lock.try_slock());
  EXPECT_FALSE(lock.try_xlock());
  lock.unlock();
  lock.unlock();
  EXPECT_TRUE(lock.try_xlock());
  lock.unlock();
  lock.unlock();  // not held: nothing changes
  EXPECT_TRUE(lock.try_xlock());
  lock.unlock();
  EXPECT_EQ(detail::rwlock::stried, 0u);
  EXPECT_EQ(detail::rwlock::xtried, 0u);
}

TEST(Rwlock, ExclusiveHolderCannotTakeItAgain) {
  rwlock lock;
  lock.xlock();
  EXPECT_EQ(error_text<exceptions_namespace::mutex_exception>([&] { lock.xlock(); }),
            "unable to lock critical section recursively");
  EXPECT_EQ(error_text<exceptions_namespace::mutex_exception>([&] { lock.slock(); }),
            "unable to lock critical section recursively");
  lock.unlock();
  runtime::syncers::slock_guard a(lock);
  runtime::syncers::slock_guard b(lock);
}

TEST(Rwlock, WithWriterPreferenceANewReaderWaitsForTheWriter) {
  preference on(true);
  rwlock lock;
  journal j;
  lock.slock();
  const std::uint64_t before = waits();
  std::thread writer([&] {
    runtime::syncers::xlock_guard guard(lock);
    j.add("W");
  });
  EXPECT_TRUE(waiting(before + 1));
  std::thread reader([&] {
    runtime::syncers::slock_guard guard(lock);
    j.add("R");
  });
  EXPECT_TRUE(waiting(before + 2));
  settle();
  EXPECT_EQ(j.order(), "");
  lock.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(j.order(), "WR");
}

TEST(Rwlock, WithoutPreferenceReadersJoinAndAreWokenFirst) {
  preference off(false);
  rwlock lock;
  journal j;
  lock.slock();
  std::uint64_t before = waits();
  std::thread writer([&] {
    runtime::syncers::xlock_guard guard(lock);
    j.add("W");
  });
  EXPECT_TRUE(waiting(before + 1));
  // A reader joins the current readers although a writer waits.
  std::thread([&] {
    runtime::syncers::slock_guard guard(lock);
    j.add("r");
  }).join();
  lock.unlock();
  writer.join();
  EXPECT_EQ(j.order(), "rW");

  // Held exclusively with a reader and a writer waiting: the reader goes first.
  lock.xlock();
  before = waits();
  std::thread writer2([&] {
    runtime::syncers::xlock_guard guard(lock);
    j.add("W");
  });
  EXPECT_TRUE(waiting(before + 1));
  std::thread reader([&] {
    runtime::syncers::slock_guard guard(lock);
    j.add("R");
    settle();
  });
  EXPECT_TRUE(waiting(before + 2));
  lock.unlock();
  writer2.join();
  reader.join();
  EXPECT_EQ(j.order(), "rWRW");
}

TEST(Rwlock, ReadersNeverSeeAHalfWrite) {
  for (bool prefer : {false, true}) {
    preference p(prefer);
    rwlock lock;
    long a = 0, b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          runtime::syncers::xlock_guard guard(lock);
          ++a;
          ++b;
        }
      });
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          runtime::syncers::slock_guard guard(lock);
          if (a != b) torn = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(a, 15000);
  }
}

}  // namespace

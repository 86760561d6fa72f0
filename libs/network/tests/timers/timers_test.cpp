#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "logging/capture.h"
#include "fresh_process.h"
#include "network/pool/pool.h"
#include "network/timers/periodic.h"
#include "network/timers/steady.h"
#include "runtime/logging/logger.h"
#include "runtime/time/timers.h"

namespace {

using namespace std::chrono_literals;
using network::timers::periodic;
using network::timers::steady;
using runtime::timegap_t;
using runtime::timestamp_t;

constexpr std::int64_t k_minute_ticks = 60LL * 100000000;

// Collects how each wait ended.
struct outcomes {
  std::vector<std::error_code> codes;
  std::function<void(const std::error_code&)> handler() {
    return [this](const std::error_code& e) { codes.push_back(e); };
  }
};

struct steady_counts {
  std::uint64_t ctor = steady::stat::ctor, dtor = steady::stat::dtor, wait = steady::stat::wait,
                done = steady::stat::done, cancel = steady::stat::cancel;
};

TEST(SteadyTimer, WaitsEndAtTheExpiryOrWhenCancelled) {
  const steady_counts before;
  asio::io_context io;
  outcomes ended;
  {
    network::timers::sh_steady t = steady::create(io);
    EXPECT_EQ(&t->get_io_context(), &io);

    // Never armed: expired already.
    t->async_wait(ended.handler());
    io.run();
    ASSERT_EQ(ended.codes.size(), 1u);
    EXPECT_FALSE(ended.codes[0]);

    // Arming again cancels the wait in progress; the new wait lasts the new time.
    t->expires_after(timegap_t(10, 0));
    t->async_wait(ended.handler());
    const std::uint64_t armed = runtime::timers::steady();
    EXPECT_EQ(t->expires_after(timegap_t(50, -3)), 1u);
    t->async_wait(ended.handler());
    io.restart();
    io.run();
    ASSERT_EQ(ended.codes.size(), 3u);
    EXPECT_EQ(ended.codes[1], asio::error::operation_aborted);
    EXPECT_FALSE(ended.codes[2]);
    EXPECT_GE(runtime::timers::steady() - armed, 50'000'000u);
    EXPECT_EQ(t->expires_from_now().ticks, 0);

    std::error_code error = asio::error::eof;
    EXPECT_EQ(t->cancel(error), 0u);
    EXPECT_FALSE(error);
    EXPECT_EQ(t->cancel(), 0u);

    t->expires_after(timegap_t(10, 0));
    t->async_wait(ended.handler());
    t->async_wait(ended.handler());
    EXPECT_EQ(t->cancel(), 2u);
    t->async_wait(ended.handler());
  }
  // The timer went with a wait in progress: it ends as cancelled.
  io.restart();
  io.run();
  ASSERT_EQ(ended.codes.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(ended.codes[i], asio::error::operation_aborted) << i;

  const steady_counts after;
  EXPECT_EQ(after.ctor - before.ctor, 1u);
  EXPECT_EQ(after.dtor - before.dtor, 1u);
  EXPECT_EQ(after.wait - before.wait, 6u);
  EXPECT_EQ(after.done - before.done, 2u);
  EXPECT_EQ(after.cancel - before.cancel, 3u);
}

TEST(SteadyTimer, WallClockTimesAreWaitedOnTheMonotonicClock) {
  asio::io_context io;
  network::timers::sh_steady t = steady::create(io);
  const timestamp_t now = timestamp_t::now();

  t->expires_at(timestamp_t::from_ticks(now.ticks() + 60 * k_minute_ticks));
  const std::int64_t left = t->expires_from_now().ticks;
  EXPECT_GT(left, 59 * k_minute_ticks);
  EXPECT_LE(left, 60 * k_minute_ticks);
  EXPECT_NEAR(static_cast<double>(t->expiry().ticks() - now.ticks()), 60.0 * k_minute_ticks, 1.0 * k_minute_ticks);

  // A time already past expires at once.
  t->expires_at(timestamp_t::from_ticks(now.ticks() - 60 * k_minute_ticks));
  EXPECT_EQ(t->expires_from_now().ticks, 0);
  EXPECT_NEAR(static_cast<double>(t->expiry().ticks() - timestamp_t::now().ticks()), 0.0, 1.0 * k_minute_ticks);
  outcomes ended;
  t->async_wait(ended.handler());
  io.run();
  ASSERT_EQ(ended.codes.size(), 1u);
  EXPECT_FALSE(ended.codes[0]);
}

// Gaps beyond the clock's range end at its last point instead of wrapping into the past.
TEST(SteadyTimer, FarExpiriesStayAtTheEndOfTheClock) {
  asio::io_context io;
  network::timers::sh_steady t = steady::create(io);
  constexpr std::int64_t k_century_ticks = 100LL * 365 * 24 * 60 * k_minute_ticks;
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  for (const timegap_t gap : {timegap_t::infinite(), timegap_t::from_ticks(most / 10 - 1)}) {
    t->expires_after(gap);
    const std::int64_t end_of_clock = (most - static_cast<std::int64_t>(runtime::timers::steady())) / 10;
    EXPECT_GT(t->expires_from_now().ticks, k_century_ticks);
    EXPECT_LE(t->expires_from_now().ticks, end_of_clock);
    EXPECT_GT(t->expiry().ticks(), timestamp_t::now().ticks() + k_century_ticks);
  }
  outcomes ended;
  t->async_wait(ended.handler());
  io.poll();
  EXPECT_TRUE(ended.codes.empty());
  t->cancel();
  io.run();
  ASSERT_EQ(ended.codes.size(), 1u);
  EXPECT_EQ(ended.codes[0], asio::error::operation_aborted);
}

// What the subscribers of a periodic timer were told, in order, per subscriber.
class subscriber_log {
 public:
  std::function<void(bool)> handler(int who) {
    return [this, who](bool cancelled) {
      const std::lock_guard guard(lock_);
      calls_[who].push_back(cancelled);
      changed_.notify_all();
    };
  }
  // Waits until the predicate holds for the calls so far; false after 30 seconds.
  template <class Predicate>
  bool wait_for(Predicate ready) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 30s, [&] { return ready(calls_[0], calls_[1]); });
  }
  std::vector<bool> calls(int who) {
    const std::lock_guard guard(lock_);
    return calls_[who];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<bool> calls_[2];
};

int count(const std::vector<bool>& calls, bool value) { return static_cast<int>(std::count(calls.begin(), calls.end(), value)); }

// Waits until the worker has run every job posted so far, and the jobs those posted: its single
// thread runs them in order, so the first round lets a job in progress finish (a tick still
// posting to its subscribers), the second runs what it posted.
void drain(network::pool& worker) {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> reached;
    std::future<void> done = reached.get_future();
    worker.post([&reached] { reached.set_value(); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
}

TEST(PeriodicTimer, TicksReachEverySubscriberUntilStopped) {
  network::pool worker(1, "periodic-test", "Periodic");
  subscriber_log told;
  network::timers::sh_periodic p = periodic::create(worker.get_io_service(), timegap_t(5, -3));
  EXPECT_EQ(&p->get_io_context(), &worker.get_io_service());
  periodic::client* plain = p->subscribe(told.handler(0), false);
  p->subscribe(told.handler(1), true);

  // Nothing happens before start.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(told.calls(0).empty());

  const std::uint64_t signals = periodic::stat::signal;
  p->start();
  ASSERT_TRUE(told.wait_for([](auto& a, auto& b) { return count(a, false) >= 3 && count(b, false) >= 3; }));
  EXPECT_GE(periodic::stat::signal - signals, 3u);

  // Stopping ends the run with one tick that reaches only the subscriber that asked for it,
  // after every call of the run; then nothing comes until the next start.
  p->stop();
  ASSERT_TRUE(told.wait_for([](auto&, auto& b) { return count(b, true) == 1; }));
  drain(worker);
  const std::vector<bool> a_at_stop = told.calls(0), b_at_stop = told.calls(1);
  EXPECT_EQ(count(a_at_stop, true), 0);
  EXPECT_EQ(b_at_stop.back(), true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(told.calls(0), a_at_stop);
  EXPECT_EQ(told.calls(1), b_at_stop);

  // Subscribers leave; an address never handed out changes nothing.
  p->unsubscribe(plain);
  p->unsubscribe(reinterpret_cast<periodic::client*>(&told));
  p->start();
  ASSERT_TRUE(told.wait_for([&](auto&, auto& b) { return b.size() >= b_at_stop.size() + 2; }));
  EXPECT_EQ(told.calls(0), a_at_stop);

  // The last handle goes while the timer runs: no subscriber hears of it afterwards.
  p.reset();
  drain(worker);
  const std::vector<bool> b_at_end = told.calls(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(told.calls(1), b_at_end);
  EXPECT_EQ(count(b_at_end, true), 1);
}

// A stop that comes when the expiry is already queued as a job still ends the run. Which of the
// two jobs the io_context runs first depends on when its thread got to look at the timer queue:
// a tick that ran before the stop reaches both subscribers, then the subscriber of cancellations
// hears the one cancellation, and nothing more comes.
TEST(PeriodicTimer, AStopAfterTheExpiryWasQueuedEndsTheRun) {
  asio::io_context io;
  subscriber_log told;
  network::timers::sh_periodic p = periodic::create(io, timegap_t(10, -3));
  p->subscribe(told.handler(0), false);
  p->subscribe(told.handler(1), true);
  p->start();
  // The first job outlasts the period; the stop it posts runs after the io_context has taken the
  // expired wait from its timer queue and queued its completion.
  asio::post(io, [&] {
    std::this_thread::sleep_for(50ms);
    asio::post(io, [&] { p->stop(); });
  });
  // Once the run has ended the io_context is out of work and returns at once.
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  const std::vector<bool> plain = told.calls(0), cancels = told.calls(1);
  EXPECT_EQ(count(plain, true), 0);
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels.back(), true);
  EXPECT_EQ(count(cancels, true), 1);
  EXPECT_EQ(count(cancels, false), count(plain, false));
}

// Replaces every address in a trace line by "P".
std::string without_addresses(const std::string& line) {
  static const std::regex address("0x[0-9a-f]+");
  return std::regex_replace(line, address, "P");
}

TEST(Timers, DebugTraces) {
  if (!kst_network_testing::in_fresh_process({"KSTCSD_NETWORK_STIMER_DEBUG=", "KSTCSD_NETWORK_PTIMER_DEBUG=1"})) return;
  runtime::logging::last_repeat_avail(false);
  kst_test::captured_lines log("CRIT,Timer/Debug:ERROR");
  asio::io_context io;
  {
    network::timers::sh_steady t = steady::create(io);
    t->expires_after(timegap_t(90, 0));
    t->async_wait([](const std::error_code&) {});
    t->cancel();
    io.run();
    std::error_code error;
    t->cancel(error);
    network::timers::sh_periodic p = periodic::create(io, timegap_t(1, 0));
    periodic::client* c = p->subscribe([](bool) {}, true);
    p->start();
    p->stop();
    p->unsubscribe(c);
    io.restart();
    io.run();
  }
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) lines.push_back(without_addresses(line));
  const std::string aborted = std::error_code(asio::error::operation_aborted).message();
  const std::vector<std::string> expected = {
      "Timer/Debug ERR Steady P: ctor",
      "Timer/Debug ERR Steady P: expires_after 01:30.000",
      "Timer/Debug ERR Steady P: async_wait",
      "Timer/Debug ERR Steady P: cancel rc=1",
      "Timer/Debug ERR Steady P: async_wait done '" + aborted + "'",
      "Timer/Debug ERR Steady P: cancel rc=0 error=Success",
      "Timer/Debug ERR Steady P: ctor",
      "Timer/Debug ERR Periodic P: ctor: every 01.000",
      "Timer/Debug ERR Periodic P: subs: every 01.000, client P",
      "Timer/Debug ERR Steady P: expires_after 01.000",
      "Timer/Debug ERR Steady P: async_wait",
      "Timer/Debug ERR Periodic P: strt: every 01.000",
      "Timer/Debug ERR Steady P: cancel rc=1",
      "Timer/Debug ERR Periodic P: stop: every 01.000",
      "Timer/Debug ERR Periodic P: usub: every 01.000, client P",
      "Timer/Debug ERR Steady P: async_wait done '" + aborted + "'",
      "Timer/Debug ERR Periodic P: exec: every 01.000, cancel, 0 handlers",
      "Timer/Debug ERR Steady P: cancel rc=0",
      "Timer/Debug ERR Periodic P: dtor: every 01.000",
      "Timer/Debug ERR Steady P: dtor",
      "Timer/Debug ERR Steady P: dtor",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace

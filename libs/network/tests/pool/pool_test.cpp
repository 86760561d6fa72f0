/*
 * Checks a worker pool: jobs posted to it run on worker threads named after the pool's thread
 * prefix, and the pool's counters (running workers, posted, done, processed), read through the
 * static enum_stat callback, must match the jobs sent. drain posts a marker job and waits for it,
 * so every count below includes that extra job. Final counts are read only after stop(), because
 * stop joins the workers and so they have finished counting. Log output is captured by level spec
 * and searched by substring, including the total line the pool writes at destruction unless
 * no_log_at_destroy was called.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults.h"
#include "logging/capture.h"
#include "network/pool/pool.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/logger.h"
#include "runtime/thread/runnable.h"

namespace {

using namespace std::chrono_literals;

// Figures of one pool as enum_stat reports them; found stays false, and the numbers zero, when no
// pool of the asked name is listed.
struct pool_figures {
  unsigned running = 0;
  std::uint64_t processed = 0, posted = 0, done = 0;
  bool found = false;
};

// The figures enum_stat gives for the pool named `name`.
pool_figures figures_of(const std::string& name) {
  pool_figures f;
  // enum_stat calls the function once per listed pool with the pool name, the running worker count
  // and six counters; the three unnamed ones are not checked by these tests.
  network::pool::enum_stat({[&](const std::string& n, const unsigned& running, const std::uint64_t&,
                                const std::uint64_t&, const std::uint64_t&, const std::uint64_t& processed,
                                const std::uint64_t& posted, const std::uint64_t& done) {
    // Pools are matched by their display name (the third constructor argument), not by the thread
    // name prefix.
    if (n == name) f = {running, processed, posted, done, true};
  }});
  return f;
}

// Waits until every job posted so far to `p` has run, by posting one more and waiting for it.
// The workers may still be counting the last one.
void drain(network::pool& p) {
  // Held by shared_ptr so the job's own copy keeps the promise alive on whichever worker runs it.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> ready = finished->get_future();
  p.post([finished] { finished->set_value(); });
  // An ASSERT in a void helper only returns from drain; the 30 s bound turns a stuck pool into a
  // failure instead of a hang.
  ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
}

// Captured lines containing part, in the order they were logged.
std::vector<std::string> lines_with(kst_test::captured_lines& log, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

TEST(Pool, JobsRunOnTheNamedWorkersAndAreCounted) {
  // With ThreadPool captured down to DEBUG3, the per-worker " started" and " completed" lines
  // counted at the end are kept.
  kst_test::captured_lines log("CRIT,ThreadPool:DEBUG3");
  std::mutex names_lock;
  std::set<std::string> names;
  {
    // Three workers with thread prefix "pool-jobs" and display name "Jobs".
    network::pool p(3, "pool-jobs", "Jobs");
    for (int i = 0; i < 30; ++i)
      p.post([&] {
        const std::lock_guard guard(names_lock);
        // The set keeps each distinct worker name; every one must begin with "pool-jobs:".
        names.insert(runtime::runnable_t::self_name());
      });
    // 30 jobs plus drain's marker make the 31 expected in every counter below.
    drain(p);
    EXPECT_EQ(figures_of("Jobs").running, 3u);
    // Stopped and joined, the workers have finished counting.
    p.stop();
    const pool_figures f = figures_of("Jobs");
    ASSERT_TRUE(f.found);
    // posted, done and processed all equal 30 + 1 = 31 once the workers are joined.
    EXPECT_EQ(f.posted, 31u);
    EXPECT_EQ(f.done, 31u);
    EXPECT_EQ(f.processed, 31u);
  }
  // Once the pool is destroyed it is no longer listed by enum_stat.
  EXPECT_FALSE(figures_of("Jobs").found);
  for (const std::string& name : names) EXPECT_EQ(name.rfind("pool-jobs:", 0), 0u) << name;
  // One start line and one completion line per worker: three each.
  EXPECT_EQ(lines_with(log, " started").size(), 3u);
  EXPECT_EQ(lines_with(log, " completed").size(), 3u);
  // The destruction summary appears exactly once and uses the totals checked above.
  EXPECT_EQ(lines_with(log, "Total 31 jobs processed by pool \"Jobs\" (31 posted, 31 done)").size(), 1u);
}

TEST(Pool, AFailingJobIsLoggedAndTheWorkerGoesOn) {
  // Switched off before capturing; the test then expects the two identical "unable to execute job"
  // lines at indexes 0 and 2 to both appear.
  runtime::logging::last_repeat_avail(false);
  kst_test::captured_lines log("CRIT,ThreadPool:TRACE");
  std::string worker;
  {
    network::pool p(1, "pool-fail", "Failing");
    // The single worker's name is recorded so the expected error text can be built from it.
    p.post([&] { worker = runtime::runnable_t::self_name(); });
    // A std::exception is logged with its what() text as the reason line.
    p.post([] { throw std::runtime_error("job broke"); });
    // A thrown non-exception value is logged with the reason "general error".
    p.post([] { throw 7; });
    // An empty std::function throws bad_function_call when the worker calls it; that failure is
    // logged too.
    p.post(std::function<void()>());
    drain(p);
    p.stop();
    const pool_figures f = figures_of("Failing");
    // Four posted jobs plus drain's marker: 5, and failing jobs still count as done and processed.
    EXPECT_EQ(f.posted, 5u);
    EXPECT_EQ(f.done, 5u);
    EXPECT_EQ(f.processed, 5u);
  }
  EXPECT_EQ(worker.rfind("pool-fail:", 0), 0u) << worker;
  // Header line of each failure: the worker name and the pool name inside braces, then the reason
  // on its own following line.
  const std::string failed = "ThreadPool ERR Thread {" + worker + "/Failing} unable to execute job because of ";
  const std::vector<std::string> lines = lines_with(log, "ThreadPool ERR");
  // Two lines for each of three failures; the bad_function_call reason is checked by content only,
  // not by position.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], failed);
  EXPECT_EQ(lines[1], "ThreadPool ERR \\ job broke");
  EXPECT_EQ(lines[2], failed);
  EXPECT_EQ(lines[3], "ThreadPool ERR \\ general error");
  EXPECT_EQ(lines_with(log, "\\ bad_function_call").size(), 1u);
  EXPECT_EQ(lines_with(log, "Total 5 jobs processed by pool \"Failing\" (5 posted, 5 done)").size(), 1u);
}

TEST(Pool, StoppedPoolKeepsItsJobsForTheNextStart) {
  // Constructed with the default start, so its two workers run until the stops below.
  network::pool p(2, "pool-restart", "Restart");
  p.stop();
  // Repeated stop and stop_no_join on an already stopped pool are accepted and leave it at zero
  // running workers.
  p.stop();
  p.stop_no_join();
  EXPECT_EQ(figures_of("Restart").running, 0u);
  std::atomic<int> ran{0};
  // Jobs posted while stopped are queued, not refused.
  for (int i = 0; i < 5; ++i) p.post([&] { ++ran; });
  std::this_thread::sleep_for(20ms);
  // After 20 ms none has run, since no worker exists to take them.
  EXPECT_EQ(ran.load(), 0);
  p.start();
  // A second start does not add workers: running stays at 2 below.
  p.start();
  drain(p);
  // All five queued jobs ran once the workers came back.
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(figures_of("Restart").running, 2u);
}

TEST(Pool, WithoutThreadsTheCallerRunsTheLoop) {
  // With zero threads nothing runs jobs until a caller enters run_loop_procedure.
  network::pool p(0, "pool-none", "None");
  std::thread::id runner;
  std::promise<void> ran;
  p.post([&] {
    runner = std::this_thread::get_id();
    ran.set_value();
  });
  // The stopper waits for the job to run first, so the stop cannot land before the job has run;
  // stop_no_join is used because the test thread is blocked inside the loop.
  std::thread stopper([&] {
    ran.get_future().wait();
    p.stop_no_join();
  });
  // Returns once stop_no_join has been called from the stopper thread.
  p.run_loop_procedure();
  stopper.join();
  // The job ran on the calling thread, not on a pool thread.
  EXPECT_EQ(runner, std::this_thread::get_id());
  EXPECT_EQ(figures_of("None").processed, 1u);
}

TEST(Pool, DestroyedWithJobsQueued) {
  kst_test::captured_lines log("CRIT,ThreadPool:TRACE");
  auto witness = std::make_shared<int>(0);
  {
    // One worker: drain proves it ran the marker, then stop leaves it joined before the three jobs
    // are posted.
    network::pool p(1, "pool-queued", "Queued");
    drain(p);
    p.stop();
    for (int i = 0; i < 3; ++i) p.post([witness] { ++*witness; });
    const pool_figures f = figures_of("Queued");
    // posted counts the queued jobs at once; done does not, since nothing runs them.
    EXPECT_EQ(f.posted, f.done + 3);
    // The test's pointer plus one copy held by each of the three queued jobs: 4.
    EXPECT_EQ(witness.use_count(), 4);
  }
  // The queued jobs never ran, and were destroyed with the pool.
  EXPECT_EQ(*witness, 0);
  // Back to 1: destroying the pool destroyed the three queued job copies without calling them.
  EXPECT_EQ(witness.use_count(), 1);
  // Four posted (marker plus three), only the marker done.
  EXPECT_EQ(lines_with(log, "Total 1 job processed by pool \"Queued\" (4 posted, 1 done)").size(), 1u);
}

// deferred_start_t leaves the workers unstarted so start() runs here, after the derived object is
// built; a start from the base constructor would reach the base thread_setup, not this override.
class prepared_pool : public network::pool {
 public:
  explicit prepared_pool(unsigned threads) : network::pool(threads, "pool-prepared", "Prepared", deferred_start_t()) {
    start();
  }
  // Stops and joins before the derived part (setups, thread_setup) is destroyed, since the workers
  // call into it.
  ~prepared_pool() override { stop(); }

  // Counts thread_setup calls across all workers.
  std::atomic<int> setups{0};

 protected:
  // Called on each worker thread as it starts, which the thread name check confirms.
  void thread_setup() override {
    EXPECT_EQ(runtime::runnable_t::self_name().rfind("pool-prepared:", 0), 0u);
    ++setups;
  }
};

TEST(Pool, EveryWorkerIsPreparedOnceAndPoolsAreListedInOrder) {
  kst_test::captured_lines log("CRIT,ThreadPool:TRACE");
  {
    network::pool first(1, "pool-first", "First");
    prepared_pool second(2);
    second.no_log_at_destroy();
    // Two jobs that wait for each other run on both workers at once.
    std::latch both(2);
    // Each job blocks until the other arrives, so both must run at once on the two workers; with
    // one worker the test would hang.
    for (int i = 0; i < 2; ++i) second.post([&] { both.arrive_and_wait(); });
    drain(second);
    // thread_setup ran once per worker: 2.
    EXPECT_EQ(second.setups.load(), 2);

    std::vector<std::string> order;
    network::pool::enum_stat({[&](const std::string& name, const unsigned&, const std::uint64_t&, const std::uint64_t&,
                                  const std::uint64_t&, const std::uint64_t&, const std::uint64_t&,
                                  const std::uint64_t&) { order.push_back(name); }});
    // enum_stat lists pools in the order they were created.
    EXPECT_EQ(order, (std::vector<std::string>{"First", "Prepared"}));
    // An empty callback throws bad_function_call instead of listing nothing.
    EXPECT_THROW(network::pool::enum_stat({}), std::bad_function_call);
  }
  EXPECT_EQ(lines_with(log, "processed by pool \"First\"").size(), 1u);
  // no_log_at_destroy on the prepared pool suppressed its total line; the plain pool still logged
  // one.
  EXPECT_TRUE(lines_with(log, "processed by pool \"Prepared\"").empty());
}

class deferred_pool : public network::pool {
 public:
  // Four workers, left unstarted by deferred_start_t until the test calls start.
  deferred_pool() : network::pool(4, "pool-refused", "Refused", deferred_start_t()) {}
  ~deferred_pool() override { stop(); }
};

// A start whose third worker cannot be started passes the reason on and leaves no worker
// running: the jobs posted wait, and the next start begins the whole set, which runs them.
TEST(Pool, AStartThatFailsPartWayLeavesNoWorkerRunning) {
  namespace faults = kst_testing::faults;
  // Scoped to the test, so fault settings are cleared at its end.
  const faults::scope_t clear_at_end;
  deferred_pool p;
  p.no_log_at_destroy();
  const unsigned long injected = faults::injected();
  // Thread starts fail from the third onward; the error names that worker "pool-refused:3", so
  // worker numbers count from 1.
  faults::set_thread_starts_fail_from(3);
  try {
    p.start();
    ADD_FAILURE() << "the pool started without its third worker";
  } catch (const exceptions_namespace::lwp_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unable to create LWP \"pool-refused:3\" because of ", 0), 0u) << e.what();
  }
  faults::clear();
  // Exactly one fault was injected: the start stopped at the failing worker and did not try the
  // fourth.
  EXPECT_EQ(faults::injected(), injected + 1);
  // The first two workers, which had started, are not left running.
  EXPECT_EQ(figures_of("Refused").running, 0u);
  std::atomic<int> ran{0};
  p.post([&] { ++ran; });
  // The job waits in the queue since no worker runs.
  EXPECT_EQ(ran.load(), 0);

  p.start();
  // With faults cleared, one start brings up all four workers.
  EXPECT_EQ(figures_of("Refused").running, 4u);
  drain(p);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Pool, CpuTimeSummary) {
  kst_test::captured_lines log("CRIT,ThreadPool:DEBUG3");
  network::pool p(1, "pool-cpu", "Cpu");
  drain(p);
  // The test expects the CPU time line without a percentage for argument 0 and with one for
  // argument 1.
  p.show_stat(0);
  p.show_stat(1);
  const std::vector<std::string> lines = lines_with(log, "summary CPU time is");
  ASSERT_EQ(lines.size(), 2u);
  // Logged at DEBUG3, shown as "db3", and attributed to the worker thread.
  EXPECT_EQ(lines[0].rfind("ThreadPool db3 Thread {", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("%)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("%)"), std::string::npos) << lines[1];
}

}  // namespace

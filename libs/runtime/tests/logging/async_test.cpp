// The asynchronous mode: records go through a bounded queue to the logging thread.
#include "runtime/logging/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "logging/dispatch.h"
#include "logging/fixture.h"
#include "logging/registry.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/thread/runnable.h"

namespace {

namespace lg = runtime::logging;
using namespace std::chrono_literals;

const unsigned k_info = lg::make_code(3, lg::msgclass::INFO);

// Keeps the texts and the names of the threads that wrote them; holds every write while
// closed.
struct gated_logger : lg::logger {
  gated_logger(const char* levels, bool open) : lg::logger(levels, false), open_(open) {}
  void write(param& record) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    texts.push_back(record.text.to_string());
    writers.push_back(runtime::runnable_t::self_name());
    changed_.notify_all();
  }
  std::string describe() override { return "gate://"; }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Waits until `n` writes have begun.
  bool entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  // Waits until `n` records have been written.
  bool written(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return texts.size() >= n; });
  }
  std::vector<std::string> texts;
  std::vector<std::string> writers;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  int entered_ = 0;
};

class AsyncLogging : public kst_test::no_loggers {
 protected:
  void SetUp() override {
    no_loggers::SetUp();
    lg::last_repeat_avail(false);
  }
  void TearDown() override {
    lg::stop_async();
    no_loggers::TearDown();
  }
  std::shared_ptr<gated_logger> add_gated(const char* levels, bool open) {
    auto l = std::make_shared<gated_logger>(levels, open);
    lg::add_logger(l);
    return l;
  }
};

TEST_F(AsyncLogging, RecordsAreWrittenInOrderByTheLoggingThread) {
  EXPECT_EQ(lg::stop_async(), 0u);
  auto l = add_gated(nullptr, true);
  lg::start_async(10);
  try {
    lg::start_async(10);
    ADD_FAILURE();
  } catch (const exceptions_namespace::logger_create_exception::shell& e) {
    EXPECT_STREQ(e.what(), "asynchronous logging is started already");
  }
  for (int i = 0; i < 50; ++i) lg::log(k_info, "record %d", i);
  EXPECT_LE(lg::stop_async(), 50u);
  EXPECT_EQ(lg::stop_async(), 0u);
  ASSERT_EQ(l->texts.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(l->texts[static_cast<std::size_t>(i)], "record " + std::to_string(i));
  EXPECT_EQ(l->writers.front().substr(0, 4), "log:");

  // Stopped: the caller writes its records itself again.
  lg::log(k_info, "direct");
  EXPECT_EQ(l->writers.back(), "noname");
}

TEST_F(AsyncLogging, AProducerWaitsForAFreePlace) {
  auto l = add_gated(nullptr, false);
  lg::start_async(1);
  lg::log(k_info, "first");  // taken out by the thread, held in the write
  ASSERT_TRUE(l->entered(1));
  lg::log(k_info, "second");  // waits in the queue
  auto third = std::async(std::launch::async, [] { lg::log(k_info, "third"); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  l->open();
  third.get();
  lg::stop_async();
  EXPECT_EQ(l->texts, (std::vector<std::string>{"first", "second", "third"}));
}

// The logging code's own error lines wait for no free place: beyond a full queue they take
// none, and give none back when they are taken out.
TEST_F(AsyncLogging, RecordsQueuedWithoutAPlaceKeepTheBound) {
  auto l = add_gated(nullptr, false);
  lg::start_async(2);
  lg::log(k_info, "held");
  ASSERT_TRUE(l->entered(1));
  lg::log(k_info, "q1");
  lg::log(k_info, "q2");
  for (const char* text : {"e1", "e2"}) lg::impl::internal_error(text, runtime::localtime_t());
  l->open();
  ASSERT_TRUE(l->written(5));
  EXPECT_EQ(l->texts, (std::vector<std::string>{"held", "q1", "q2", "e1", "e2"}));

  l->close();
  lg::log(k_info, "held again");
  ASSERT_TRUE(l->entered(6));
  lg::log(k_info, "a");
  lg::log(k_info, "b");
  auto more = std::async(std::launch::async, [] { lg::log(k_info, "c"); });
  EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
  l->open();
  more.get();
  lg::stop_async();
  EXPECT_EQ(l->texts.size(), 9u);
}

TEST_F(AsyncLogging, StartedAgainAfterAStopItIsAsynchronousAgain) {
  auto l = add_gated(nullptr, true);
  for (int round = 0; round < 3; ++round) {
    lg::start_async(10);
    for (int i = 0; i < 5; ++i) lg::log(k_info, "round %d record %d", round, i);
    lg::stop_async();
  }
  ASSERT_EQ(l->writers.size(), 15u);
  for (const std::string& writer : l->writers) EXPECT_EQ(writer.substr(0, 4), "log:");
}

TEST_F(AsyncLogging, ACapacityBelowOneMeansAHundred) {
  for (int capacity : {0, -5}) {
    auto l = add_gated(nullptr, false);
    lg::start_async(capacity);
    lg::log(k_info, "held");
    ASSERT_TRUE(l->entered(1));
    for (int i = 0; i < 100; ++i) lg::log(k_info, "queued %d", i);  // none of these waits
    auto more = std::async(std::launch::async, [] { lg::log(k_info, "one more"); });
    EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
    l->open();
    more.get();
    lg::stop_async();
    EXPECT_EQ(l->texts.size(), 102u);
    lg::drop_all_loggers();
  }
}

TEST_F(AsyncLogging, StopCountsTheWaitingRecordsAndWritesThem) {
  auto l = add_gated(nullptr, false);
  lg::start_async(10);
  lg::log(k_info, "held");
  ASSERT_TRUE(l->entered(1));
  for (int i = 0; i < 4; ++i) lg::log(k_info, "waiting %d", i);
  auto stopped = std::async(std::launch::async, [] { return lg::stop_async(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  l->open();
  EXPECT_EQ(stopped.get(), 4u);
  EXPECT_EQ(l->texts.size(), 5u);
}

// Whether a stop_async has taken the logging thread over.
bool stop_under_way() {
  lg::impl::registry_t* r = lg::impl::g_registry;
  runtime::syncers::xlock_guard guard(r->mutex);
  return r->async_on.load() && !r->logging_thread;
}

// Two threads stop the mode at once: it stops once, both return when it has stopped, and the
// records that were waiting are written by the logging thread.
TEST_F(AsyncLogging, TwoStopsAtOnceBothReturnOnceTheModeHasStopped) {
  auto l = add_gated(nullptr, false);
  lg::start_async(10);
  lg::log(k_info, "held");
  ASSERT_TRUE(l->entered(1));
  for (int i = 0; i < 4; ++i) lg::log(k_info, "waiting %d", i);
  auto first = std::async(std::launch::async, [] { return lg::stop_async(); });
  while (!stop_under_way()) std::this_thread::yield();
  auto second = std::async(std::launch::async, [] { return lg::stop_async(); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "returned while the mode was still stopping";
  l->open();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get() + second.get(), 4u);
  EXPECT_EQ(l->texts, (std::vector<std::string>{"held", "waiting 0", "waiting 1", "waiting 2", "waiting 3"}));
  lg::log(k_info, "after");
  EXPECT_EQ(l->writers.back(), "noname");
}

// A producer waiting for a free place when the stop begins waits no longer: it writes its record
// itself, while the logging thread still writes the records queued before.
TEST_F(AsyncLogging, AStopWakesTheProducersWaitingForAPlace) {
  auto l = add_gated(nullptr, false);
  lg::start_async(1);
  lg::log(k_info, "held");
  ASSERT_TRUE(l->entered(1));
  lg::log(k_info, "queued");
  auto producer = std::async(std::launch::async, [] { lg::log(k_info, "waiting"); });
  auto stop = std::async(std::launch::async, [] { return lg::stop_async(); });
  // The logging thread is still held, and the stop with it.
  const bool written_by_producer = l->entered(2) && stop.wait_for(0s) == std::future_status::timeout;
  l->open();
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
  producer.get();
  ASSERT_TRUE(written_by_producer) << "the producer waited for a place until the stop was over";
  ASSERT_EQ(l->texts.size(), 3u);
  std::map<std::string, std::string> writer_of;
  for (std::size_t i = 0; i < 3; ++i) writer_of[l->texts[i]] = l->writers[i].substr(0, 4);
  EXPECT_EQ(writer_of, (std::map<std::string, std::string>{{"held", "log:"}, {"queued", "log:"}, {"waiting", "nona"}}));
}

// Stopped and started again and again while threads log: every record whose log returned is
// written, once.
TEST_F(AsyncLogging, StopsAndStartsWhileThreadsLogLoseNoRecord) {
  constexpr int k_writers = 4;
  constexpr int k_lines = 20000;
  std::mutex mutex;
  std::vector<std::vector<int>> written(k_writers, std::vector<int>(k_lines, 0));
  lg::create::callback(nullptr, [&](unsigned, const runtime::lstr_t&, const runtime::lstr_t&,
                                    const runtime::lstr_t& text, const runtime::lstr_t&, const runtime::localtime_t&,
                                    unsigned long, unsigned long) {
    int writer = -1, line = -1;
    if (std::sscanf(text.to_string().c_str(), "L %d %d", &writer, &line) != 2) return;
    std::lock_guard lock(mutex);
    if (writer >= 0 && writer < k_writers && line >= 0 && line < k_lines) ++written[writer][line];
  });
  std::atomic<int> logged{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < k_writers; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < k_lines; ++i) {
        lg::log(k_info, "L %d %d", w, i);
        ++logged;
      }
    });
  for (int round = 0; round < 10; ++round) {
    lg::start_async(100);
    // Each round takes a share of the lines, whatever the speed of the machine.
    const int until = (round + 1) * k_writers * k_lines / 12;
    while (logged.load() < until) std::this_thread::yield();
    lg::stop_async();
  }
  for (std::thread& t : writers) t.join();
  lg::drop_all_loggers();
  std::size_t missing = 0, twice = 0;
  for (const std::vector<int>& lines : written)
    for (const int count : lines) {
      missing += count == 0 ? 1 : 0;
      twice += count > 1 ? 1 : 0;
    }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
}

TEST_F(AsyncLogging, TheLoggingThreadAnnouncesItselfAtDebug3) {
  auto quiet = add_gated("Logger:DEBUG2", true);
  auto loud = add_gated("Logger:DEBUG3", true);
  lg::start_async(5);
  lg::log(k_info, "between");
  lg::stop_async();
  EXPECT_EQ(quiet->texts, (std::vector<std::string>{"between"}));
  EXPECT_EQ(loud->texts, (std::vector<std::string>{"Logging LWP started", "between", "Logging LWP stopped"}));
}

}  // namespace

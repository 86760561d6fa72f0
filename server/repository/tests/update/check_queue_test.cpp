#include "update/check_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "faults.h"

namespace server::repository::utils {
namespace {

struct job_t final : check_job_t {
  explicit job_t(int id, std::atomic<int>* running = nullptr, std::atomic<int>* most = nullptr)
      : id(id), running(running), most(most) {}
  void run() override {
    if (running != nullptr) {
      const int now = ++*running;
      for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
      }
      // Long enough for the other thread to take a job meanwhile, when it is awake.
      std::this_thread::sleep_for(std::chrono::milliseconds(id % 3));
      --*running;
    }
    ran_on = std::this_thread::get_id();
    if (id % 5 == 4) throw std::runtime_error("job failed");
    ran = true;
  }
  int id;
  std::atomic<int>* running;
  std::atomic<int>* most;
  bool ran = false;
  std::thread::id ran_on;
};

// However few jobs wait, and however the owner waits for them (for one, for room in the
// queue, or at the end), every job runs and comes back in the order it was queued.
TEST(CheckQueue, EveryJobRunsAndComesBackInOrder) {
  for (const std::size_t count : {1u, 3u, 4u, 7u, 40u}) {
    std::vector<std::shared_ptr<job_t>> jobs;
    std::vector<int> back;
    {
      check_queue_t queue(2, 8);
      for (std::size_t i = 0; i < count; ++i) {
        jobs.push_back(std::make_shared<job_t>(static_cast<int>(i)));
        queue.push(jobs.back());
        if (i % 10 == 9) back.push_back(static_cast<job_t&>(*queue.pop(true)).id);
        if (const auto done = queue.pop(false)) back.push_back(static_cast<job_t&>(*done).id);
      }
      while (const auto done = queue.pop(true)) back.push_back(static_cast<job_t&>(*done).id);
      EXPECT_TRUE(queue.empty());
    }
    ASSERT_EQ(back.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(back[i], static_cast<int>(i));
      EXPECT_EQ(jobs[i]->ran, jobs[i]->error == nullptr) << i;
      EXPECT_EQ(jobs[i]->error != nullptr, i % 5 == 4) << i;
    }
  }
  // Jobs left at the end run before the queue goes.
  std::vector<std::shared_ptr<job_t>> left;
  {
    check_queue_t queue(2, 8);
    for (int i = 0; i < 3; ++i) {
      left.push_back(std::make_shared<job_t>(i));
      queue.push(left.back());
    }
  }
  for (const auto& job : left) EXPECT_TRUE(job->ran);
}

// A queue that could start only one of its two threads goes on with it; one that could start
// none has the owner run the jobs where it would wait: every job runs all the same and comes
// back in order with its error, and no more than the capacity wait.
TEST(CheckQueue, ThreadsThatCannotStartLeaveTheJobsToTheOthersOrTheOwner) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  constexpr std::size_t capacity = 4;
  for (const unsigned started : {0u, 1u}) {
    SCOPED_TRACE(started);
    std::vector<std::shared_ptr<job_t>> jobs;
    std::vector<int> back;
    const auto take = [&](const std::shared_ptr<check_job_t>& job) { back.push_back(static_cast<job_t&>(*job).id); };
    {
      const unsigned long injected = faults::injected();
      faults::set_thread_starts_fail_from(started + 1);
      check_queue_t queue(2, capacity);
      faults::clear();
      EXPECT_EQ(faults::injected(), injected + 1);
      for (int i = 0; i < 23; ++i) {
        jobs.push_back(std::make_shared<job_t>(i));
        queue.push(jobs.back());
        // The owner ran the oldest job only once the queue was full.
        if (started == 0) {
          EXPECT_EQ(jobs[0]->ran_on != std::thread::id(), i >= static_cast<int>(capacity)) << i;
        }
        // The last three are left for the queue's end.
        if (i % 7 == 6 && back.size() < 20) take(queue.pop(true));
        while (back.size() < 20) {
          const auto done = queue.pop(false);
          if (!done) break;
          take(done);
        }
      }
      while (back.size() < 20) take(queue.pop(true));
    }
    ASSERT_EQ(back.size(), 20u);
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], static_cast<int>(i));
    for (const auto& job : jobs) {
      EXPECT_EQ(job->ran, job->error == nullptr) << job->id;
      EXPECT_EQ(job->error != nullptr, job->id % 5 == 4) << job->id;
      if (started == 0) {
        EXPECT_EQ(job->ran_on, std::this_thread::get_id()) << job->id;
      }
    }
  }
}

// With a full queue both threads work at once.
TEST(CheckQueue, AFullQueueKeepsBothThreadsBusy) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::shared_ptr<job_t>> jobs;
  {
    check_queue_t queue(2, 8);
    for (int i = 0; i < 200 && most < 2; ++i) {
      jobs.push_back(std::make_shared<job_t>(i * 5 + 1, &running, &most));
      queue.push(jobs.back());
      while (queue.pop(false)) {
      }
    }
  }
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace server::repository::utils

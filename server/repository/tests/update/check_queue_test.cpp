#include "update/check_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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
    if (id % 5 == 4) throw std::runtime_error("job failed");
    ran = true;
  }
  int id;
  std::atomic<int>* running;
  std::atomic<int>* most;
  bool ran = false;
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

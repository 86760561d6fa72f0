#include "update/check_queue.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace server::repository::utils {

check_job_t::~check_job_t() = default;

check_queue_t::check_queue_t(unsigned threads, std::size_t capacity) : capacity_(capacity) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The queue goes on with the threads it has; without any, the owner runs the jobs.
      break;
    }
    ::pthread_setname_np(threads_.back().native_handle(), "kst-checks");
  }
}

check_queue_t::~check_queue_t() {
  {
    std::unique_lock<std::mutex> guard(lock_);
    while (threads_.empty() && !waiting_.empty()) run_next(guard);
    ++owner_waiting_;
    wake(guard, true);
    done_.wait(guard, [this] { return unfinished_ == 0; });
    --owner_waiting_;
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void check_queue_t::wake(std::unique_lock<std::mutex>& guard, bool all) {
  (void)guard;
  if (sleeping_ == 0 || waiting_.empty()) return;
  if (all) {
    queued_.notify_all();
  } else if (waiting_.size() * 2 >= capacity_) {
    queued_.notify_one();
  }
}

void check_queue_t::push(std::shared_ptr<check_job_t> job) {
  std::unique_lock<std::mutex> guard(lock_);
  while (threads_.empty() && unfinished_ >= capacity_ && !waiting_.empty()) run_next(guard);
  if (unfinished_ >= capacity_) {
    ++owner_waiting_;
    wake(guard, true);
    done_.wait(guard, [this] { return unfinished_ < capacity_; });
    --owner_waiting_;
  }
  ++unfinished_;
  order_.push_back(job);
  waiting_.push_back(std::move(job));
  wake(guard, false);
}

std::shared_ptr<check_job_t> check_queue_t::pop(bool wait) {
  std::unique_lock<std::mutex> guard(lock_);
  if (order_.empty()) return nullptr;
  if (!order_.front()->done_) {
    if (!wait) return nullptr;
    // Without threads the front job is the oldest not taken.
    while (threads_.empty() && !order_.front()->done_) run_next(guard);
    ++owner_waiting_;
    wake(guard, true);
    done_.wait(guard, [this] { return order_.front()->done_; });
    --owner_waiting_;
  }
  std::shared_ptr<check_job_t> job = std::move(order_.front());
  order_.pop_front();
  return job;
}

bool check_queue_t::empty() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return order_.empty();
}

void check_queue_t::work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (waiting_.empty() && !stopping_) {
      ++sleeping_;
      queued_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
      --sleeping_;
    }
    if (waiting_.empty()) return;
    run_next(guard);
  }
}

void check_queue_t::run_next(std::unique_lock<std::mutex>& guard) {
  std::shared_ptr<check_job_t> job = std::move(waiting_.front());
  waiting_.pop_front();
  guard.unlock();
  try {
    job->run();
  } catch (...) {
    job->error = std::current_exception();
  }
  guard.lock();
  job->done_ = true;
  --unfinished_;
  // The owner holds the job until it takes it back: its last reference (and what the job
  // holds, the update callback among it) never goes on a thread of the queue.
  job.reset();
  if (owner_waiting_ != 0) done_.notify_all();
}

}  // namespace server::repository::utils

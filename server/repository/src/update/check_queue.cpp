#include "update/check_queue.h"

#include <pthread.h>

#include <utility>

namespace server::repository::utils {

check_job_t::~check_job_t() = default;

check_queue_t::check_queue_t(unsigned threads, std::size_t capacity) : capacity_(capacity) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
    ::pthread_setname_np(threads_.back().native_handle(), "kst-checks");
  }
}

check_queue_t::~check_queue_t() {
  {
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [this] { return unfinished_ == 0; });
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void check_queue_t::push(std::shared_ptr<check_job_t> job) {
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [this] { return unfinished_ < capacity_; });
  ++unfinished_;
  order_.push_back(job);
  waiting_.push_back(std::move(job));
  guard.unlock();
  queued_.notify_one();
}

std::shared_ptr<check_job_t> check_queue_t::pop(bool wait) {
  std::unique_lock<std::mutex> guard(lock_);
  if (order_.empty()) return nullptr;
  if (wait) {
    done_.wait(guard, [this] { return order_.front()->done_; });
  } else if (!order_.front()->done_) {
    return nullptr;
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
    queued_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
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
    // holds, the update callback among it) never goes on this thread.
    job.reset();
    done_.notify_all();
  }
}

}  // namespace server::repository::utils

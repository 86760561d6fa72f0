// Work that runs beside the transfers of a downloader: jobs taken by a few threads in the order
// they were queued, handed back to the owner in that same order once done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace server::repository::utils {

class check_job_t {
 public:
  virtual ~check_job_t();
  // Runs on a thread of the queue; what it throws is kept in `error`.
  virtual void run() = 0;

  std::exception_ptr error;

 private:
  friend class check_queue_t;
  bool done_ = false;
};

class check_queue_t {
 public:
  check_queue_t(unsigned threads, std::size_t capacity);
  // Lets every queued job run to its end, then stops the threads.
  ~check_queue_t();
  check_queue_t(const check_queue_t&) = delete;
  check_queue_t& operator=(const check_queue_t&) = delete;

  // Queues the job; waits while `capacity` jobs are queued and not done.
  void push(std::shared_ptr<check_job_t> job);
  // The oldest job not handed back once it is done: with `wait` after waiting for it, else
  // only when it is done already. Null when there is none.
  std::shared_ptr<check_job_t> pop(bool wait);
  bool empty() const;

 private:
  void work();

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable queued_;  // a job to take, or the end
  std::condition_variable done_;    // a job done
  std::deque<std::shared_ptr<check_job_t>> waiting_;  // not taken yet
  std::deque<std::shared_ptr<check_job_t>> order_;    // not handed back yet, oldest first
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace server::repository::utils

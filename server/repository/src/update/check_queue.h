// Work that runs beside the transfers of a downloader: jobs taken by a few threads in the order
// they were queued, handed back to the owner in that same order once done.
//
// Waking a thread costs more than a short job: a sleeping thread is woken once half the
// capacity waits for it, or when the owner waits, not for every job; a thread that is awake
// takes job after job until none is left. A thread tells the owner of a finished job only
// while the owner waits for one.
//
// A queue that could start none of its threads has the owner run the jobs, the oldest first,
// where it would wait for a thread: when the queue is full, when it waits for a job and at the
// end. One that could start some of them goes on with those.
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
  // Runs on a thread of the queue (the owner's when it has none); what it throws is kept in
  // `error`.
  virtual void run() = 0;

  std::exception_ptr error;

 private:
  friend class check_queue_t;
  bool done_ = false;
};

class check_queue_t {
 public:
  // Starts `threads` threads, or as many of them as can be started.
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
  // Under the lock: takes the oldest job not taken and runs it with the lock released.
  void run_next(std::unique_lock<std::mutex>& guard);
  // Under the lock: wakes the sleeping threads when jobs wait (for the owner, which is about to
  // wait), or one of them when half the capacity waits.
  void wake(std::unique_lock<std::mutex>& guard, bool all);

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable queued_;  // a job to take, or the end
  std::condition_variable done_;    // a job done
  std::deque<std::shared_ptr<check_job_t>> waiting_;  // not taken yet
  std::deque<std::shared_ptr<check_job_t>> order_;    // not handed back yet, oldest first
  std::size_t unfinished_ = 0;
  unsigned sleeping_ = 0;       // threads waiting for a job
  unsigned owner_waiting_ = 0;  // the owner waits for a job to finish
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace server::repository::utils

// A worker pool: a named group of threads that run the handlers of one asio io_context, one
// handler per thread at a time. Jobs posted through the pool are counted as posted and, once
// run, failed or discarded, as done; every handler the workers run is counted as processed. A
// job that throws is logged ("ThreadPool") and its thread goes on. Every live pool is listed
// for enum_stat.
//
//   network::pool workers(4, "downloads", "Download");   // running from here on
//   workers.post([] { fetch(); });
//   timer = network::timers::steady::create(workers.get_io_service());
//
// post may be called from any thread. start, stop, stop_no_join, join_all and the destructor
// are the owner's, called one at a time and never from one of the pool's own workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace network {

class pool {
 public:
  struct stat_func {
    // (pool name, running threads, CPU time of its threads in 10-ns ticks, the two I/O totals
    // of its threads, handlers processed, jobs posted, jobs done)
    std::function<void(const std::string& name, const unsigned& running, const std::uint64_t& cpu,
                       const std::uint64_t& io_first, const std::uint64_t& io_second, const std::uint64_t& processed,
                       const std::uint64_t& posted, const std::uint64_t& done)>
        report;
  };

  // Starts `threads` workers in the thread group `name` (`logname` names the pool in its
  // messages). The exception of a thread that cannot be started passes on.
  pool(unsigned threads, const char* name, const char* logname);
  // Stops and joins the workers, logs the summary (unless no_log_at_destroy), leaves the list
  // of pools and discards the jobs still queued.
  virtual ~pool();
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  // A stopped pool restarts its context and starts a new set of workers, which also run the
  // jobs queued meanwhile; a running pool is left alone. When a worker cannot be started, the
  // ones started before it are stopped and joined, the pool stays stopped (the jobs keep
  // waiting) and the exception passes on.
  void start();
  // Stops the context (every worker leaves its loop) and waits for the workers to end.
  void stop();
  // The same without waiting.
  void stop_no_join();
  // Waits until every thread of the group has ended.
  void join_all();

  // Queues a job and returns at once. A job posted while the pool is stopped waits for the
  // next start.
  void post(std::function<void()>&& job);
  void post(const std::function<void()>& job);

  // The pool's context, for timers and sockets whose handlers should run on its workers.
  asio::io_context& get_io_service();

  // Runs handlers on the calling thread (without thread_setup) until the context is stopped.
  void run_loop_procedure();

  // Logs the CPU time of the pool's threads and, when `elapsed` (10-ns ticks) is not 0, its
  // share of that time.
  void show_stat(unsigned long long elapsed) const;
  // Calls the report once for every live pool, in the order they were made.
  static void enum_stat(const stat_func& report);

  // The destructor writes no summary.
  void no_log_at_destroy();

  class impl;

 protected:
  // A derived pool that overrides thread_setup makes the pool with this constructor, which
  // starts no worker, and calls start() at the end of its own constructor and stop() in its
  // destructor: no worker may call thread_setup of an object still being made or destroyed.
  struct deferred_start_t {};
  pool(unsigned threads, const char* name, const char* logname, deferred_start_t);

  // Called once on each worker thread before it runs any handler.
  virtual void thread_setup();

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace network

/*
 * Runs the jobs of one batch on the shared worker pool when there is one, else on the caller's
 * thread. add posts each job and keeps it in order; wait_all then waits for each posted job, or
 * runs an unposted one itself, and passes every job to the callback in the order added.
 */
#include "server/repository/revision/parallel.h"

#include <utility>

#include "network/pool/pool.h"
#include "server/repository/module/globals.h"

namespace server::repository {

// A reference, so a pool set in worker_pool after start-up is still the one later parallel_t
// objects take.
std::shared_ptr<network::pool>& parallel_t::shared_pool = worker_pool;

parallel_t::job::~job() = default;

void parallel_t::job::execute() {
  struct signal_on_exit {
    runtime::syncers::event& done;
    // Signals from a destructor, so a waiter in wait_all is woken even when run() throws.
    ~signal_on_exit() { done.signal(); }
  } guard{done_};
  run();
}

parallel_t::parallel_t() : pool_(shared_pool) {}

void parallel_t::add(sh_job job) {
  job->posted_ = static_cast<bool>(pool_);
  if (pool_) pool_->post([job] { job->execute(); });
  jobs_.push_back(std::move(job));
}

void parallel_t::wait_all(const done_func& done) {
  for (const sh_job& job : jobs_) {
    if (job->posted_) {
      job->done_.wait();
    } else {
      job->run();
    }
    done(job);
  }
  jobs_.clear();
}

}  // namespace server::repository

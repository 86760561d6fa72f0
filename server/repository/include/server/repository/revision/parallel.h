// The collector of a revision scan's jobs: each job reads and digests one file. With a worker
// pool the jobs run on its threads; without one they run on the collecting thread when it
// waits. Either way their results are taken on the collecting thread, in the order the jobs
// were added.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "runtime/sync/event.h"

namespace network {
class pool;
}  // namespace network

namespace server::repository {

class parallel_t {
 public:
  class job {
   public:
    job() = default;
    job(const job&) = delete;
    job& operator=(const job&) = delete;
    // Does the work; may throw.
    virtual void run() = 0;
    virtual ~job();

    // What a pool thread runs: run(), then the job is done, also when run() threw (the
    // exception goes on to the pool).
    void execute();

   private:
    friend class parallel_t;
    runtime::syncers::event done_{false, false};
    bool posted_ = false;
  };
  using sh_job = std::shared_ptr<job>;
  using done_func = std::function<void(const sh_job&)>;

  // The pool of every collector made from now on: the module's worker_pool.
  static std::shared_ptr<network::pool>& shared_pool;

  // Takes the shared pool as it is now.
  parallel_t();
  parallel_t(const parallel_t&) = delete;
  parallel_t& operator=(const parallel_t&) = delete;

  // Keeps the job and, with a pool, posts it.
  void add(sh_job job);
  // For each job in the order added: waits for it (posted) or runs it here, then calls `done`
  // with it. The jobs are released afterwards.
  void wait_all(const done_func& done);
  // The jobs added and not waited for yet.
  std::size_t pending() const noexcept { return jobs_.size(); }

 private:
  std::list<sh_job> jobs_;
  std::shared_ptr<network::pool> pool_;
};

}  // namespace server::repository

// A worker of the controller: a queue of transfers served in passes on an asio strand, with
// the jobs that feed it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "network/timers/steady.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"
#include "shaper/record.h"
#include "shaper/shared.h"

namespace network::proto::shaper {

class controller::impl : public std::enable_shared_from_this<impl>, public emission_waiter_t {
 public:
  impl(const std::shared_ptr<hidden>& shared, const bandwidths_t& bandwidths, std::uint32_t chunk_size);

  // Runs the job on the strand; returns at once.
  void post_job(std::function<void()>&& job);
  // Something happened that may let a transfer go ahead: a serving pass follows.
  void wake() override;

  // The jobs of enqueue.
  void download(const wk_client_in_t& client, const sh_metadata_t& metadata, std::uint32_t size,
                const sh_bandwidths_t& bandwidths);
  void upload(const wk_client_out_t& client, const sh_metadata_t& metadata, const sh_request_queue& data,
              const sh_bandwidths_t& bandwidths);
  // Whether a transfer of the client for that entity is queued; drops transfers whose client
  // is gone.
  bool is_queued(const if_client_t* client, const metadata_t& metadata);
  // The job of set_chunk_size.
  void set_chunk_size(std::uint32_t chunk_size);

  const sh_channel_t& default_channel() const { return default_channel_; }

 private:
  void post_run_jobs();
  void run_jobs();
  // A serving pass, under the worker lock.
  void serve();
  // The end of a pass, however it ends.
  void end_pass();
  // Visits the transfer at next_: true when it went ahead; `wait` takes its delay.
  bool visit(std::uint64_t& wait);
  // The queue check, under the worker lock.
  bool queued(const if_client_t* client, const metadata_t& metadata);
  // The download and upload jobs: queues the transfer `make` builds with the channel, unless
  // the client already has one for that entity.
  template <class Client, class Make>
  void schedule(const std::weak_ptr<Client>& client, const sh_metadata_t& metadata, const sh_bandwidths_t& bandwidths,
                const char* direction, Make&& make);
  // Removes the transfer at `at`, keeping next_ and served_ in step.
  std::list<sh_record_t>::iterator remove(std::list<sh_record_t>::iterator at);

  asio::strand<asio::io_context::executor_type> strand_;
  network::timers::sh_steady timer_;
  std::weak_ptr<hidden> shared_;
  const runtime::logging::subsystem_t subsystem_;
  const std::uint32_t queue_size_;
  runtime::syncers::mutex lock_;  // the queue, next_, served_, chunk_size_ and the transfers
  std::list<sh_record_t> queue_;
  std::list<sh_record_t>::iterator next_;
  std::uint32_t served_ = 0;
  sh_channel_t default_channel_;
  std::uint32_t chunk_size_;
  runtime::syncers::spinlock job_lock_;
  std::list<std::function<void()>> jobs_;
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<bool> serving_{false};  // a pass runs: wake() leaves the posting to its end
};

}  // namespace network::proto::shaper

/*
 * Runs one worker. Jobs from the controller and wake-up events are handled by run-jobs closures on
 * the worker's strand, after which a serving pass walks the queue of transfers under the worker
 * lock. pending_ counts events and serving_ marks a running pass, so one closure answers many
 * events and none is lost at the end of a pass. Each round visits transfers in turn, at most
 * queue_size_ of them when that is nonzero, and drops those that finished or whose client is gone
 * or not ready. A round with no progress arms the timer for the shortest reported delay, or for
 * the idle wait.
 */
#include "shaper/worker.h"

#include <asio/post.hpp>

#include <exception>
#include <mutex>

#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"

namespace network::proto::shaper {
namespace {

namespace logging = runtime::logging;

// Milliseconds a pass waits when no transfer reported a nonzero delay.
constexpr std::uint64_t k_idle_wait = 1000;

int length_of(const runtime::lstr_t& name) { return static_cast<int>(name.length); }

}  // namespace

controller::impl::impl(const std::shared_ptr<hidden>& shared, const bandwidths_t& bandwidths, std::uint32_t chunk_size)
    : strand_(asio::make_strand(shared->io)),
      timer_(network::timers::steady::create(shared->io)),
      shared_(shared),
      subsystem_(shared->subsystem),
      queue_size_(bandwidths.queue_size),
      next_(queue_.end()),
      default_channel_(shared->channel_for(bandwidths, chunk_size)),
      chunk_size_(chunk_size) {}

void controller::impl::post_run_jobs() {
  // Only a weak reference rides in the closure, so one that runs after the worker is destroyed
  // does nothing.
  asio::post(strand_, [weak = weak_from_this()] {
    if (const std::shared_ptr<impl> self = weak.lock()) self->run_jobs();
  });
}

void controller::impl::post_job(std::function<void()>&& job) {
  {
    const std::lock_guard guard(job_lock_);
    jobs_.push_back(std::move(job));
  }
  post_run_jobs();
}

void controller::impl::wake() {
  // One run-jobs closure serves every event counted before its pass: only the first event
  // posts one, and none is posted while a pass runs (it looks at `pending_` when it ends).
  if (pending_.fetch_add(1) == 0 && !serving_.load()) post_run_jobs();
}

void controller::impl::run_jobs() {
  static constexpr const char* k_failure = "Unable to execute shaper job because of %s";
  try {
    for (;;) {
      std::function<void()> job;
      {
        const std::lock_guard guard(job_lock_);
        // Jobs are taken one at a time and run outside job_lock_, so jobs can still be posted
        // while one runs.
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Each job counts as an event, so a pass follows any job run here.
      pending_.fetch_add(1);
      try {
        job();
      } catch (const std::exception& e) {
        exceptions::impl::log(0, subsystem_, k_failure, &e);
      } catch (...) {
        exceptions::impl::log(0, subsystem_, k_failure, nullptr);
      }
    }
    // A pass runs only when events are counted. serving_ is set under the lock so that wake()
    // leaves the posting to end_pass.
    if (pending_.exchange(0) != 0) {
      const runtime::syncers::xlock_guard guard(lock_);
      serving_.store(true);
      try {
        serve();
      } catch (...) {
        // end_pass runs for a throwing pass too, so serving_ never stays set and blocks every
        // later wake().
        end_pass();
        throw;
      }
      end_pass();
    }
  } catch (const std::exception& e) {
    exceptions::impl::log(0, subsystem_, k_failure, &e);
  } catch (...) {
    exceptions::impl::log(0, subsystem_, k_failure, nullptr);
  }
}

void controller::impl::end_pass() {
  // Events that came during the pass and that it did not see get a pass of their own.
  serving_.store(false);
  // serving_ is cleared before pending_ is read. A wake() after the store posts for itself and one
  // before it is seen here, at worst giving one extra empty pass.
  if (pending_.load() != 0) post_run_jobs();
}

std::list<sh_record_t>::iterator controller::impl::remove(std::list<sh_record_t>::iterator at) {
  // Removing the transfer at next_ moves next_ to the one after it and counts it as served, as a
  // visit would.
  if (at != next_) return queue_.erase(at);
  next_ = queue_.erase(at);
  ++served_;
  return next_;
}

bool controller::impl::queued(const if_client_t* client, const metadata_t& metadata) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    const sh_record_t& record = *it;
    // Transfers whose client is gone are removed during the search, so the check also cleans the
    // queue.
    if (record->client.expired()) {
      it = remove(it);
      continue;
    }
    // Matches by the client's address and by metadata that `same` accepts.
    if (record->identity == client && record->metadata->same(metadata)) return true;
    ++it;
  }
  return false;
}

bool controller::impl::is_queued(const if_client_t* client, const metadata_t& metadata) {
  const runtime::syncers::xlock_guard guard(lock_);
  return queued(client, metadata);
}

template <class Client, class Make>
void controller::impl::schedule(const std::weak_ptr<Client>& client, const sh_metadata_t& metadata,
                                const sh_bandwidths_t& bandwidths, const char* direction, Make&& make) {
  const std::shared_ptr<Client> locked = client.lock();
  const std::shared_ptr<hidden> shared = shared_.lock();
  // Nothing is queued when the client or the controller's shared state is gone.
  if (!locked || !shared) return;
  bool only = false;
  {
    const runtime::syncers::xlock_guard guard(lock_);
    const std::string name = locked->shaper_name();
    if (queued(locked.get(), *metadata)) {
      if (const unsigned code = logging::is_logged(subsystem_, logging::msgclass::DEBUG2))
        logging::log(code, "%s: client is already queued for %sload of entity \"%.*s\"", name.c_str(), direction,
                     length_of(metadata->name), metadata->name.data);
      return;
    }
    if (const unsigned code = logging::is_logged(subsystem_, logging::msgclass::DEBUG3))
      logging::log(code, "%s: entity \"%.*s\" scheduled for %sload", name.c_str(), length_of(metadata->name),
                   metadata->name.data, direction);
    // The transfer's own channel, found or made by the ID of the bandwidths given with it.
    const sh_channel_t channel = shared->channel_for(*bandwidths, chunk_size_);
    queue_.push_back(make(locked, channel));
    // Only a first transfer into an empty queue needs a wake. With transfers queued, serve either
    // keeps looping or has left the timer armed.
    if (queue_.size() == 1) {
      next_ = queue_.begin();
      served_ = 0;
      only = true;
    }
  }
  if (only) wake();
}

void controller::impl::download(const wk_client_in_t& client, const sh_metadata_t& metadata, std::uint32_t size,
                                const sh_bandwidths_t& bandwidths) {
  // make runs inside schedule, so capturing by reference is enough.
  schedule(client, metadata, bandwidths, "down", [&](const sh_client_in_t& c, const sh_channel_t& channel) {
    return std::make_shared<record_in_t>(weak_from_this(), c, metadata, channel, subsystem_, chunk_size_, size);
  });
}

void controller::impl::upload(const wk_client_out_t& client, const sh_metadata_t& metadata,
                              const sh_request_queue& data, const sh_bandwidths_t& bandwidths) {
  schedule(client, metadata, bandwidths, "up", [&](const sh_client_out_t& c, const sh_channel_t& channel) {
    return std::make_shared<record_out_t>(weak_from_this(), c, metadata, channel, subsystem_, chunk_size_, data);
  });
}

void controller::impl::set_chunk_size(std::uint32_t chunk_size) {
  const runtime::syncers::xlock_guard guard(lock_);
  chunk_size_ = chunk_size;
  default_channel_->update_chunk_size(chunk_size);
  // Queued uploads cut their following chunks at the new size; a chunk already prepared keeps its
  // size.
  for (const sh_record_t& record : queue_) record->chunk_size = chunk_size;
}

void controller::impl::serve() {
  for (;;) {
    // This pass sees every event counted so far (the exchange reads them, so their changes are
    // visible): the completions of the chunks it sends itself need no other pass.
    pending_.exchange(0);
    // An empty queue arms no timer; the next scheduled transfer wakes the worker.
    if (queue_.empty()) {
      ++stat::empty;
      return;
    }
    // A finished round or a reached limit starts a new round at the front; a queue_size_ of 0
    // means no limit.
    if (next_ == queue_.end() || (queue_size_ != 0 && served_ >= queue_size_)) {
      next_ = queue_.begin();
      served_ = 0;
    }
    // E.g. with 5 transfers, queue_size_ 3, next_ on the fourth and served_ 1: the first loop
    // visits the fourth and fifth, then the second restarts at the front and visits the first, 3
    // visits in all.
    std::size_t budget = queue_.size();
    if (queue_size_ != 0 && budget > queue_size_) budget = queue_size_;
    bool progress = false;
    std::uint64_t wait = k_idle_wait;
    for (; next_ != queue_.end() && budget > 0 && !(queue_size_ != 0 && served_ >= queue_size_); --budget)
      progress = visit(wait) || progress;
    next_ = queue_.begin();
    served_ = 0;
    for (; next_ != queue_.end() && budget > 0; --budget) progress = visit(wait) || progress;

    // A wait of 0 means the visits that went nowhere reported no delay, e.g. a full window, so the
    // idle wait applies.
    if (!progress) {
      ++stat::idle;
      if (wait == 0)
        wait = k_idle_wait;
      else
        ++stat::delay;
      // Rearms the timer; a cancelled wait reports an error and does not wake.
      timer_->cancel();
      timer_->expires_after(runtime::timegap_t(static_cast<std::int64_t>(wait), -3));
      timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
        if (error) return;
        if (const std::shared_ptr<impl> self = weak.lock()) self->wake();
      });
      return;
    }
    ++stat::work;
    if (queue_.empty()) {
      ++stat::empty;
      return;
    }
  }
}

bool controller::impl::visit(std::uint64_t& wait) {
  const sh_record_t record = *next_;
  std::uint64_t delay = 0;
  bool done = false;
  bool progress = false;
  if (const std::shared_ptr<if_client_t> client = record->client.lock()) {
    // A client neither marked ready nor answering ready to shaper_ready loses its transfer.
    if (!client->ready && !client->shaper_ready()) {
      if (const unsigned code = logging::is_logged(subsystem_, logging::msgclass::DEBUG3))
        logging::log(code, "%s: client is not in ready state", client->shaper_name().c_str());
      done = true;
    } else {
      progress = record->process(client.get(), default_channel_, delay, done);
    }
  } else {
    done = true;
  }
  // A finished transfer leaves the queue, and the local copy keeps the record alive until visit
  // returns.
  next_ = done ? queue_.erase(next_) : std::next(next_);
  ++served_;
  // Keeps the smallest nonzero delay, and 0 only while every delay seen is 0. E.g. delays 0, 300
  // and 120 take wait from 1000 to 0, then 300, then 120.
  if (delay < wait || (wait == 0 && delay != 0)) wait = delay;
  return progress;
}

}  // namespace network::proto::shaper

/*
 * Runs a repeating timer that, each period, posts its subscribers' handlers onto the io_context.
 * periodic::create makes the shared implementation, and start arms a wait on the one-shot steady
 * timer. Each completion re-arms that wait and fans out to a copy of the subscriber map, taken
 * under the spinlock. Each start and stop bumps a run number that the wait carries, so a
 * completion from an older run counts as a cancel. Subscribers are keyed by the address that
 * subscribe returns, which unsubscribe takes back.
 */
#include "network/timers/periodic.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"
#include "runtime/sync/spinlock.h"
#include "runtime/time/time_texts.h"
#include "timers/steady_timer.h"

namespace network::timers {

bool periodic::DEBUG = false;

constinit runtime::atomic::value64u_t periodic::stat::ctor;
constinit runtime::atomic::value64u_t periodic::stat::dtor;
constinit runtime::atomic::value64u_t periodic::stat::handler;
constinit runtime::atomic::value64u_t periodic::stat::signal;

class periodic::client {
 public:
  // `also_when_cancelled` decides whether the handler also runs, with true, when a run ends.
  client(std::function<void(bool)>&& h, bool also_when_cancelled)
      : handler(std::move(h)), when_cancelled(also_when_cancelled) {}

  std::function<void(bool)> handler;
  bool when_cancelled;
};

periodic::~periodic() = default;

namespace impl {

namespace {

using lock_guard = std::lock_guard<runtime::syncers::spinlock>;

unsigned trace_code() noexcept {
  return timers::periodic::DEBUG
             ? runtime::logging::is_logged(runtime::logging::SS_TMRDEBUG, runtime::logging::msgclass::ERROR)
             : 0;
}

}  // namespace

class periodic final : public timers::periodic, public std::enable_shared_from_this<periodic> {
 public:
  periodic(asio::io_context& io, const runtime::timegap_t& period) : timer_(io), period_(period) {
    trace("ctor");
    ++stat::ctor;
  }

  // The lock orders this cancel against a tick on another thread. A wait that completes afterwards
  // finds its weak pointer expired and calls no tick.
  ~periodic() override {
    {
      const lock_guard guard(lock_);
      timer_.cancel();
      clients_.clear();
    }
    trace("dtor");
    ++stat::dtor;
  }

  void start() override {
    {
      const lock_guard guard(lock_);
      // Bumping the run makes a wait of the previous run end as a cancel, whether it was already
      // queued or is cancelled by expires_after. A second start therefore leaves only one chain of
      // ticks.
      ++run_;
      arm();
    }
    trace("strt");
  }

  void stop() override {
    {
      const lock_guard guard(lock_);
      ++run_;
      timer_.cancel();
    }
    trace("stop");
  }

  client* subscribe(std::function<void(bool)> handler, bool also_when_cancelled) override {
    auto subscriber = std::make_shared<client>(std::move(handler), also_when_cancelled);
    // The raw address is both the map key and the handle given back; the map's shared_ptr owns the
    // client.
    client* const key = subscriber.get();
    {
      const lock_guard guard(lock_);
      clients_.emplace(key, std::move(subscriber));
    }
    trace("subs", key);
    return key;
  }

  void unsubscribe(client* subscriber) override {
    {
      const lock_guard guard(lock_);
      clients_.erase(subscriber);
    }
    trace("usub", subscriber);
  }

  asio::io_context& get_io_context() override { return timer_.get_io_context(); }

 private:
  using clients_t = std::map<client*, std::shared_ptr<client>>;

  // With the lock held: one period from now, then a tick of the current run while this timer lives.
  void arm() {
    timer_.expires_after(period_);
    // A weak pointer, so a pending wait does not keep the timer alive. shared_from_this needs the
    // object to be owned by a shared_ptr, as create makes it.
    timer_.async_wait([self = std::weak_ptr<periodic>(shared_from_this()), run = run_](const std::error_code& error) {
      if (const std::shared_ptr<periodic> alive = self.lock()) alive->tick(error, run);
    });
  }

  // A wait that ended after its run was stopped or started anew ends that run even when it
  // expired: its completion may already have been queued when the cancel came.
  void tick(const std::error_code& error, std::uint64_t run) {
    bool cancelled = static_cast<bool>(error);
    clients_t clients;
    {
      const lock_guard guard(lock_);
      // Example: start sets run 1 and stop sets run 2. The run-1 wait then completes with 1 ≠ 2,
      // so it is treated as cancelled and not re-armed.
      cancelled = cancelled || run != run_;
      if (!cancelled) arm();
      // The copy lets handlers be posted without holding the lock, and subscribe or unsubscribe
      // may run meanwhile.
      clients = clients_;
    }
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "Periodic %p: exec: every %s, %s, %lu handlers", static_cast<void*>(this),
                            runtime::elapsed_time(period_).c_str(), cancelled ? "cancel" : "ok",
                            static_cast<unsigned long>(clients.size()));
    for (const auto& entry : clients) {
      if (cancelled && !entry.second->when_cancelled) continue;
      // Posted rather than called, so no handler runs inside tick. The captured shared_ptr keeps
      // the client alive even if it is unsubscribed before its handler runs.
      asio::post(get_io_context(), [subscriber = entry.second, cancelled] {
        ++stat::handler;
        subscriber->handler(cancelled);
      });
    }
    // Counts every tick, cancelled ones included.
    ++stat::signal;
  }

  // "Periodic <this>: <event>: every <period>", and ", client <address>" for the subscriber events.
  void trace(const char* event) const {
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "Periodic %p: %s: every %s", static_cast<const void*>(this), event,
                            runtime::elapsed_time(period_).c_str());
  }
  void trace(const char* event, const client* subscriber) const {
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "Periodic %p: %s: every %s, client %p", static_cast<const void*>(this), event,
                            runtime::elapsed_time(period_).c_str(), static_cast<const void*>(subscriber));
  }

  impl::steady timer_;
  runtime::timegap_t period_;
  runtime::syncers::spinlock lock_;
  clients_t clients_;
  std::uint64_t run_ = 0;  // each start and stop begins a new run; its waits carry its number
};

}  // namespace impl

sh_periodic periodic::create(asio::io_context& io, const runtime::timegap_t& period) {
  return std::make_shared<impl::periodic>(io, period);
}

}  // namespace network::timers

// The state a controller shares with its workers: the io_context, the workers, the choice of
// the next worker and the registry of channels by bandwidth limit ID.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/shaper/controller.h"
#include "runtime/sync/spinlock.h"
#include "shaper/channel.h"

namespace network::proto::shaper {

struct controller::hidden {
  hidden(asio::io_context& io, runtime::logging::subsystem_t subsystem) : io(io), subsystem(subsystem) {}

  // The live channel of the ID (its numbers stay as they are), or a new one made from the
  // bandwidths; the registry keeps channels findable, not alive.
  sh_channel_t channel_for(const bandwidths_t& bandwidths, std::uint32_t chunk_size);
  // Calls the predicate with every live channel in ID order until it answers false.
  void for_each_channel(const std::function<bool(const sh_channel_t&)>& predicate);
  // The worker for a new client, in turn.
  std::shared_ptr<impl> next_worker();

  asio::io_context& io;
  const runtime::logging::subsystem_t subsystem;
  std::vector<std::shared_ptr<impl>> workers;  // fixed at construction

 private:
  runtime::syncers::spinlock registry_lock_;  // the next worker and the channels
  std::size_t next_ = 0;
  std::map<std::string, std::weak_ptr<channel_t>> channels_;
};

// What the shaper's own code reaches of its clients.
struct client_access {
  static std::weak_ptr<controller::impl>& worker(if_client_t& client) { return client.worker_; }
  static std::atomic<std::uint32_t>& unacknowledged(if_client_t& client) { return client.unacknowledged_; }
};

}  // namespace network::proto::shaper

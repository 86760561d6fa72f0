/*
 * Keeps the controller's registry of channels by bandwidth limit ID and its round-robin choice of
 * worker, both under one spinlock.
 */
#include "shaper/shared.h"

#include <mutex>

namespace network::proto::shaper {

sh_channel_t controller::hidden::channel_for(const bandwidths_t& bandwidths, std::uint32_t chunk_size) {
  const std::lock_guard guard(registry_lock_);
  // A live channel is returned as it is; the bandwidths passed here are then ignored.
  if (const auto found = channels_.find(bandwidths.id); found != channels_.end()) {
    if (sh_channel_t channel = found->second.lock()) return channel;
  }
  // Entries whose channels are gone are purged only when a new channel has to be made.
  std::erase_if(channels_, [](const auto& entry) { return entry.second.expired(); });
  sh_channel_t channel = channel_t::create(io, bandwidths, chunk_size, subsystem);
  channels_[bandwidths.id] = channel;
  return channel;
}

void controller::hidden::for_each_channel(const std::function<bool(const sh_channel_t&)>& predicate) {
  const std::lock_guard guard(registry_lock_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    const sh_channel_t channel = it->second.lock();
    if (!channel) {
      it = channels_.erase(it);
      continue;
    }
    if (!predicate(channel)) return;
    ++it;
  }
}

std::shared_ptr<controller::impl> controller::hidden::next_worker() {
  const std::lock_guard guard(registry_lock_);
  std::shared_ptr<impl> worker = workers[next_];
  // E.g. with 3 workers, clients get workers 0, 1, 2, 0 and so on.
  next_ = (next_ + 1) % workers.size();
  return worker;
}

}  // namespace network::proto::shaper

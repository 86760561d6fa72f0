// Bandwidth channels of the shaper: one token bucket (one token is one byte) per bandwidth
// limit ID, filled by a timer on the controller's io_context while it is not full.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "network/timers/steady.h"
#include "protocol/shaper/bandwidths.h"
#include "runtime/logging/subsystem.h"
#include "runtime/sync/spinlock.h"

namespace network::proto::shaper {

// The numbers of one bandwidth of a channel.
struct bucket_t {
  bucket_t(std::uint32_t chunk_size, std::uint64_t bandwidth, const timemap::impl<15>& week);
  // interval, portion and capacity from the bandwidth and the chunk size.
  void compute(std::uint32_t chunk_size);

  std::uint64_t bandwidth;
  bool unlimited;
  std::uint64_t interval = 0;  // milliseconds between two emissions
  std::uint64_t portion = 0;   // tokens per emission
  std::uint64_t capacity = 0;  // the most tokens the channel holds
  timemap::impl<15> week;
};

class channel_t;
using sh_channel_t = std::shared_ptr<channel_t>;

// Who waits for a channel's tokens: woken by the next emission.
class emission_waiter_t {
 public:
  virtual void wake() = 0;

 protected:
  ~emission_waiter_t() = default;
};

class channel_t : public std::enable_shared_from_this<channel_t> {
 public:
  // A channel starts empty; its timer runs at once.
  static sh_channel_t create(asio::io_context& io, const bandwidths_t& bandwidths, std::uint32_t chunk_size,
                             runtime::logging::subsystem_t subsystem);
  channel_t(const channel_t&) = delete;
  channel_t& operator=(const channel_t&) = delete;

  const std::string& id() const { return id_; }
  // Takes the bytes and answers false (delay: when the caller should come again), or takes
  // nothing and answers true (delay: when to try again).
  bool consume(std::uint32_t bytes, std::uint64_t& delay);
  // Returns bytes taken, up to the capacity.
  void give_back(std::uint32_t bytes);
  // The waiter is woken once, by the next emission: a consume refused for want of tokens
  // can be tried again at once then, without a timer of its own running in step.
  void wake_at_emission(const std::weak_ptr<emission_waiter_t>& waiter);
  // The timer's completion: adds a portion, and waits again while the bucket is not full.
  void emit_tokens(const std::error_code& error);
  void update_bandwidths(const bandwidths_t& bandwidths);
  void update_chunk_size(std::uint32_t chunk_size);
  std::uint64_t tokens();

 private:
  channel_t(asio::io_context& io, const bandwidths_t& bandwidths, std::uint32_t chunk_size,
            runtime::logging::subsystem_t subsystem);
  void set_buckets(const bandwidths_t& bandwidths);
  // The bucket that applies now; cuts the tokens to its capacity. Under the lock.
  const bucket_t& current_bucket();
  // Arms the timer for the bucket's interval and starts one wait. Under the lock.
  void arm(const bucket_t& bucket);
  // The log code of the bucket traces, or 0.
  unsigned trace_code() const;

  std::string id_;
  network::timers::sh_steady timer_;
  bucket_t default_bucket_;
  std::vector<bucket_t> buckets_;
  std::uint32_t chunk_size_;
  runtime::syncers::spinlock lock_;
  const bucket_t* current_ = nullptr;
  int point_ = -1;  // the week point at which the current bucket was chosen
  std::uint64_t tokens_ = 0;
  std::vector<std::weak_ptr<emission_waiter_t>> waiters_;  // woken by the next emission
  runtime::logging::subsystem_t subsystem_;
};

}  // namespace network::proto::shaper

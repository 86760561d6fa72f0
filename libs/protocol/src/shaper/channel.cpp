/*
 * Shapes traffic with one token bucket per channel: bucket_t turns a bandwidth in bytes per second
 * and a chunk size into an emission interval, a portion of tokens per emission and a capacity.
 * channel_t picks, under a spinlock, the first scheduled bucket whose week map holds the current
 * point, or else the default one, and a steady timer adds one portion per interval. consume takes
 * tokens or tells the caller how long to wait, give_back returns unused ones, and waiters
 * registered with wake_at_emission are woken after the next emission, outside the lock.
 */
#include "shaper/channel.h"

#include <mutex>

#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "runtime/time/localtime.h"

namespace network::proto::shaper {
namespace {

// The delay told to callers of a zero-capacity bucket, in the same units as a bucket's interval.
constexpr std::uint64_t k_no_capacity_delay = 10000;
// The timer period used when a bucket's interval is 0, which happens only for zero bandwidth.
constexpr std::uint64_t k_idle_interval = 1000;

// Sums and products held at the largest value instead of wrapping.
std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Scales an amount per interval up to one per second; the 128-bit product keeps amount * 1000 from
// overflowing, and the result is held at UINT64_MAX. interval must not be 0.
std::uint64_t per_second(std::uint64_t amount, std::uint64_t interval) {
  const unsigned __int128 value = static_cast<unsigned __int128>(amount) * 1000 / interval;
  return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

// Built once on first use with every point set, so the default bucket applies at any time of the
// week.
const timemap::impl<15>& whole_week() {
  static const timemap::impl<15> all(true);
  return all;
}

}  // namespace

bucket_t::bucket_t(std::uint32_t chunk_size, std::uint64_t bandwidth, const timemap::impl<15>& week)
    : bandwidth(bandwidth), unlimited(bandwidth == bandwidth_t::unlimited), week(week) {
  compute(chunk_size);
}

void bucket_t::compute(std::uint32_t chunk_size) {
  const std::uint64_t c = chunk_size;
  if (bandwidth == 0) {
    interval = portion = capacity = 0;
    return;
  }
  // Above ten chunks per second the period is fixed at 100; otherwise it is the time one chunk
  // takes, which is then at least 100. E.g. 100000 B/s with 32768-byte chunks gives 32768000 /
  // 100000 = 327.
  interval = bandwidth > 10 * c ? 100 : c * 1000 / bandwidth;
  // Slow links get one chunk per emission; the capacity is one second's worth for periods up to
  // 500, else two chunks. E.g. a period of 327 gives 32768000 / 327 = 100207; 32768 B/s gives a
  // period of 1000 and a capacity of 65536.
  if (interval > 100) {
    portion = c;
    capacity = interval <= 500 ? c * 1000 / interval : 2 * c;
  } else {
    portion = bandwidth / 10;
    capacity = per_second(portion, interval);
  }
}

// arm needs weak_from_this, which is usable only once the shared_ptr owns the channel, so the
// first wait starts here rather than in the constructor.
sh_channel_t channel_t::create(asio::io_context& io, const bandwidths_t& bandwidths, std::uint32_t chunk_size,
                               runtime::logging::subsystem_t subsystem) {
  sh_channel_t channel(new channel_t(io, bandwidths, chunk_size, subsystem));
  const std::lock_guard guard(channel->lock_);
  channel->arm(channel->current_bucket());
  return channel;
}

channel_t::channel_t(asio::io_context& io, const bandwidths_t& bandwidths, std::uint32_t chunk_size,
                     runtime::logging::subsystem_t subsystem)
    : id_(bandwidths.id),
      timer_(network::timers::steady::create(io)),
      default_bucket_(chunk_size, bandwidths.bandwidth, whole_week()),
      chunk_size_(chunk_size),
      subsystem_(subsystem) {
  set_buckets(bandwidths);
}

// current_ points into these buckets, so it is cleared along with point_ to make the next
// current_bucket choose again.
void channel_t::set_buckets(const bandwidths_t& bandwidths) {
  default_bucket_ = bucket_t(chunk_size_, bandwidths.bandwidth, whole_week());
  buckets_.clear();
  for (const bandwidth_period_t& period : bandwidths.schedule)
    buckets_.emplace_back(chunk_size_, period.bandwidth, period.week);
  current_ = nullptr;
  point_ = -1;
}

// Without a schedule the default applies. Otherwise the choice is cached per week point and made
// again only when the local time reaches another point; the first scheduled bucket whose map holds
// the point wins, else the default.
const bucket_t& channel_t::current_bucket() {
  if (buckets_.empty()) {
    current_ = &default_bucket_;
  } else {
    const runtime::localtime_t now;
    const int point =
        timemap::impl<15>::calc_point(now.weekday(), static_cast<int>(now.get(2, 1)), static_cast<int>(now.get(1, 1)));
    if (point == point_ && current_ != nullptr) return *current_;
    point_ = point;
    current_ = &default_bucket_;
    for (const bucket_t& bucket : buckets_) {
      if (bucket.week.is_set(point)) {
        current_ = &bucket;
        break;
      }
    }
  }
  // Runs on every call, cached or not, so switching to a smaller bucket drops the tokens above its
  // capacity.
  if (tokens_ > current_->capacity) tokens_ = current_->capacity;
  return *current_;
}

void channel_t::arm(const bucket_t& bucket) {
  // A zero-bandwidth bucket still gets a wait of k_idle_interval; each call starts one wait, and
  // emit_tokens arms again only while the bucket is not full.
  const std::uint64_t interval = bucket.interval != 0 ? bucket.interval : k_idle_interval;
  timer_->expires_after(runtime::timegap_t(static_cast<std::int64_t>(interval), -3));
  timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (const sh_channel_t self = weak.lock()) self->emit_tokens(error);
  });
}

// Unlimited buckets never take tokens, zero-capacity buckets refuse with a fixed delay, and too
// few tokens refuse with one interval, the time until the next portion arrives.
bool channel_t::consume(std::uint32_t bytes, std::uint64_t& delay) {
  const std::lock_guard guard(lock_);
  const bucket_t& bucket = current_bucket();
  if (bucket.unlimited) {
    delay = 0;
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "%p: consumed=false %sB, unlimited, dalay=0", static_cast<const void*>(this),
                            runtime::number_to_string(static_cast<unsigned>(bytes)).c_str());
    return false;
  }
  if (bucket.capacity == 0) {
    delay = k_no_capacity_delay;
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "%p: consumed=true %sB, no bucket capacity, delay=10000",
                            static_cast<const void*>(this),
                            runtime::number_to_string(static_cast<unsigned>(bytes)).c_str());
    return true;
  }
  // E.g. 1000 tokens and a 1500-byte request: nothing is taken and the delay is the interval.
  if (tokens_ < bytes) {
    delay = bucket.interval;
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "%p: consumed=true %sB, emission interval, delay=%s", static_cast<const void*>(this),
                            runtime::number_to_string(static_cast<unsigned>(bytes)).c_str(),
                            runtime::number_to_string(static_cast<unsigned long long>(delay)).c_str());
    return true;
  }
  // A full bucket had stopped its timer.
  if (tokens_ >= bucket.capacity) arm(bucket);
  // The check above keeps this from going below 0.
  tokens_ -= bytes;
  // With less than a chunk left the caller is told to wait one interval before sending again, even
  // though this consume succeeded.
  delay = tokens_ < chunk_size_ ? bucket.interval : 0;
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "%p: consumed=false %sB, free space, delay=%s", static_cast<const void*>(this),
                          runtime::number_to_string(static_cast<unsigned>(bytes)).c_str(),
                          runtime::number_to_string(static_cast<unsigned long long>(delay)).c_str());
  return false;
}

// The saturated sum cannot wrap; bytes beyond the capacity are lost.
void channel_t::give_back(std::uint32_t bytes) {
  const std::lock_guard guard(lock_);
  const bucket_t& bucket = current_bucket();
  const std::uint64_t tokens = add_saturated(tokens_, bytes);
  tokens_ = tokens < bucket.capacity ? tokens : bucket.capacity;
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "%p: got back %sB", static_cast<const void*>(this),
                          runtime::number_to_string(static_cast<unsigned>(bytes)).c_str());
}

// owner_before in both directions compares control blocks, so a waiter already listed is not added
// twice, even when its pointer has expired.
void channel_t::wake_at_emission(const std::weak_ptr<emission_waiter_t>& waiter) {
  const std::lock_guard guard(lock_);
  for (const std::weak_ptr<emission_waiter_t>& known : waiters_)
    if (!known.owner_before(waiter) && !waiter.owner_before(known)) return;
  waiters_.push_back(waiter);
}

// Any error ends the cycle: no tokens are added and the timer is not armed again.
void channel_t::emit_tokens(const std::error_code& error) {
  if (error) {
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "%p: emit tokens error=%s", static_cast<const void*>(this), error.message().c_str());
    return;
  }
  std::vector<std::weak_ptr<emission_waiter_t>> waiters;
  {
    const std::lock_guard guard(lock_);
    const bucket_t& bucket = current_bucket();
    const std::uint64_t interval = bucket.interval != 0 ? bucket.interval : k_idle_interval;
    // E.g. 950000 tokens, portion 100000, capacity 1000000: the bucket fills at 1000000 and the
    // timer stays idle.
    const std::uint64_t tokens = add_saturated(tokens_, bucket.portion);
    tokens_ = tokens < bucket.capacity ? tokens : bucket.capacity;
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "%p: emit tokens bucket=%sB, interval %s", static_cast<const void*>(this),
                            runtime::number_to_string(static_cast<unsigned long long>(tokens_)).c_str(),
                            runtime::number_to_string(static_cast<unsigned long long>(interval)).c_str());
    // A full bucket leaves the timer idle until a consume takes from it.
    if (tokens_ < bucket.capacity) arm(bucket);
    // The list is taken under the lock and woken after it is released, so wake() may call consume
    // or wake_at_emission without meeting the held spinlock; each waiter is woken once and must
    // register again.
    waiters.swap(waiters_);
  }
  for (const std::weak_ptr<emission_waiter_t>& waiter : waiters)
    if (const std::shared_ptr<emission_waiter_t> locked = waiter.lock()) locked->wake();
}

// The tokens are kept; current_bucket cuts them to the capacity of the newly chosen bucket.
void channel_t::update_bandwidths(const bandwidths_t& bandwidths) {
  const std::lock_guard guard(lock_);
  set_buckets(bandwidths);
  arm(current_bucket());
}

// Buckets are recomputed in place, so current_ stays valid, and current_bucket cuts tokens above
// the new capacity.
void channel_t::update_chunk_size(std::uint32_t chunk_size) {
  const std::lock_guard guard(lock_);
  default_bucket_.compute(chunk_size);
  for (bucket_t& bucket : buckets_) bucket.compute(chunk_size);
  chunk_size_ = chunk_size;
  arm(current_bucket());
}

std::uint64_t channel_t::tokens() {
  const std::lock_guard guard(lock_);
  return tokens_;
}

// 0 in builds without DEBUG, so every trace log call is skipped; otherwise the code is_logged
// gives for DEBUG3 on this subsystem.
unsigned channel_t::trace_code() const {
  return DEBUG ? runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::DEBUG3) : 0;
}

}  // namespace network::proto::shaper

// The one-shot timer over the library's monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include "network/timers/steady.h"
#include "runtime/time/timers.h"

namespace network::timers::impl {

// Signed 64-bit nanoseconds of runtime::timers::steady. asio adds durations to its time points
// with saturation at the ends of the range.
struct steady_clock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<steady_clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(static_cast<rep>(runtime::timers::steady()))); }
};

class steady final : public timers::steady {
 public:
  explicit steady(asio::io_context& io);
  ~steady() override;

  runtime::timegap_t expires_from_now() override;
  std::size_t expires_after(const runtime::timegap_t& gap) override;
  runtime::timestamp_t expiry() override;
  std::size_t expires_at(const runtime::timestamp_t& when) override;
  void async_wait(std::function<void(const std::error_code&)> handler) override;
  std::size_t cancel(std::error_code& error) override;
  std::size_t cancel() override;
  asio::io_context& get_io_context() override;

 private:
  std::size_t arm(std::int64_t nanoseconds);
  // The nanoseconds until the expiry, 0 once it has passed.
  std::int64_t left() const;

  asio::io_context& io_;
  asio::basic_waitable_timer<steady_clock> timer_;
};

}  // namespace network::timers::impl

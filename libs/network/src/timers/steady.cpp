/*
 * Implements the one-shot timer over an asio waitable timer whose clock reads the runtime's
 * monotonic nanoseconds. Expiries given as time gaps or as wall timestamps become nanoseconds from
 * now. expiry and expires_from_now turn the remaining nanoseconds back into those forms. Every
 * operation bumps a statistics counter and, when DEBUG is set, writes a trace.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"
#include "runtime/time/time_texts.h"
#include "timers/steady_timer.h"

namespace network::timers {

bool steady::DEBUG = false;

constinit runtime::atomic::value64u_t steady::stat::ctor;
constinit runtime::atomic::value64u_t steady::stat::dtor;
constinit runtime::atomic::value64u_t steady::stat::wait;
constinit runtime::atomic::value64u_t steady::stat::done;
constinit runtime::atomic::value64u_t steady::stat::cancel;

steady::~steady() = default;

sh_steady steady::create(asio::io_context& io) { return std::make_shared<impl::steady>(io); }

namespace impl {

namespace {

// The log code of the traces; 0 when they are off.
unsigned trace_code() noexcept {
  return timers::steady::DEBUG
             ? runtime::logging::is_logged(runtime::logging::SS_TMRDEBUG, runtime::logging::msgclass::ERROR)
             : 0;
}

// A gap in nanoseconds, held at the ends of the range where ten times its ticks would not fit.
std::int64_t nanoseconds(const runtime::timegap_t& gap) noexcept {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  if (gap.ticks > most / 10) return most;
  if (gap.ticks < least / 10) return least;
  return gap.get(-9, 0);
}

}  // namespace

// The timer starts at the clock's zero time point, an expiry already past.
steady::steady(asio::io_context& io) : io_(io), timer_(io, steady_clock::time_point()) {
  ++stat::ctor;
  if (const unsigned code = trace_code()) runtime::logging::log(code, "Steady %p: ctor", static_cast<void*>(this));
}

steady::~steady() {
  ++stat::dtor;
  try {
    // asio's cancel may throw system_error, and a destructor must not let it out.
    timer_.cancel();
  } catch (const std::system_error&) {
    // The timer goes in any case, and its waits with it.
  }
  if (const unsigned code = trace_code()) runtime::logging::log(code, "Steady %p: dtor", static_cast<void*>(this));
}

std::int64_t steady::left() const {
  // Example: with the expiry at 5,000 ns of the clock and now at 3,000, d is 2,000. Once now
  // passes the expiry, d is negative and 0 is returned.
  const steady_clock::duration d = timer_.expiry() - steady_clock::now();
  return d.count() > 0 ? d.count() : 0;
}

runtime::timegap_t steady::expires_from_now() { return runtime::timegap_t(left(), -9); }

// Returns how many pending waits the new expiry cancelled; those waits complete with
// operation_aborted.
std::size_t steady::arm(std::int64_t ns) { return timer_.expires_after(steady_clock::duration(ns)); }

std::size_t steady::expires_after(const runtime::timegap_t& gap) {
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "Steady %p: expires_after %s", static_cast<void*>(this),
                          runtime::elapsed_time(gap).c_str());
  return arm(nanoseconds(gap));
}

runtime::timestamp_t steady::expiry() {
  runtime::timestamp_t when = runtime::timestamp_t::now();
  // A wall-clock timestamp made from now plus the remaining monotonic time, because the timer
  // itself runs on the monotonic clock.
  when.value += runtime::timegap_t(left(), -9);
  return when;
}

std::size_t steady::expires_at(const runtime::timestamp_t& when) {
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "Steady %p: expires_at %s", static_cast<void*>(this),
                          when.toReadableString(true).c_str());
  const runtime::timegap_t wait = when.value - runtime::timestamp_t::now().value;
  // A timestamp already passed arms with 0 ns, so the wait completes at once instead of being
  // given a negative duration.
  return arm(wait.ticks > 0 ? nanoseconds(wait) : 0);
}

void steady::async_wait(std::function<void(const std::error_code&)> handler) {
  // Only the address is captured, and only for the traces; the completion never touches the
  // object.
  const void* const self = this;
  if (const unsigned code = trace_code()) runtime::logging::log(code, "Steady %p: async_wait", self);
  ++stat::wait;
  timer_.async_wait([self, handler = std::move(handler)](const std::error_code& error) {
    if (const unsigned code = trace_code())
      runtime::logging::log(code, "Steady %p: async_wait done '%s'", self, error.message().c_str());
    // Only waits that expired count as done; cancelled ones do not.
    if (!error) ++stat::done;
    handler(error);
  });
}

std::size_t steady::cancel(std::error_code& error) {
  std::size_t count = 0;
  error.clear();
  // Errors come back through `error` instead of being thrown, and count stays 0 then.
  try {
    count = timer_.cancel();
  } catch (const std::system_error& e) {
    error = e.code();
  }
  ++stat::cancel;
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "Steady %p: cancel rc=%u error=%s", static_cast<void*>(this),
                          static_cast<unsigned>(count), error.message().c_str());
  return count;
}

std::size_t steady::cancel() {
  // Unlike the overload above, a system_error from asio goes on to the caller.
  const std::size_t count = timer_.cancel();
  ++stat::cancel;
  if (const unsigned code = trace_code())
    runtime::logging::log(code, "Steady %p: cancel rc=%u", static_cast<void*>(this), static_cast<unsigned>(count));
  return count;
}

asio::io_context& steady::get_io_context() { return io_; }

}  // namespace impl

}  // namespace network::timers

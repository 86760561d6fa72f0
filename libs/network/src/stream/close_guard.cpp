/*
 * Polls a close guard once a second and runs the close handle as soon as the guard is marked.
 */
#include "stream/close_guard.h"

#include <utility>

#include "network/timers/steady.h"

namespace network::utils {

namespace {

void check(const timers::sh_steady& timer, const sh_close_guard_t& guard, const std::function<void()>& close_handle) {
  if (guard->marked != 0) {
    close_handle();
    return;
  }
  timer->expires_after(runtime::timegap_t(1, 0));
  // The lambda holds the timer and the guard, which keeps both alive between checks. A wait that
  // ends in error stops the polling without calling close_handle.
  timer->async_wait([timer, guard, close_handle](const std::error_code& error) {
    if (!error) check(timer, guard, close_handle);
  });
}

}  // namespace

void delayed_close(asio::io_context& io, sh_close_guard_t guard, std::function<void()> close_handle) {
  if (guard->marked != 0) {
    close_handle();
    return;
  }
  check(timers::steady::create(io), guard, close_handle);
}

}  // namespace network::utils

// The close guard of the stream sockets and listeners: the OS handle of a closed socket stays
// open until the last handler that could still touch it has run.
//
// The owner holds a close locker from its making and every asynchronous handler binds a copy.
// Closing drops the owner's copy and keeps only the guard; the guard is marked when the last
// copy goes, and a delayed close shuts the OS handle then (checked at once, then every second).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace network::utils {

struct close_guard_t {
  std::atomic<std::uint8_t> marked{0};
};
using sh_close_guard_t = std::shared_ptr<close_guard_t>;

class close_locker_t {
 public:
  close_locker_t() : guard_(std::make_shared<close_guard_t>()) {}
  ~close_locker_t() { guard_->marked = 1; }
  close_locker_t(const close_locker_t&) = delete;
  close_locker_t& operator=(const close_locker_t&) = delete;

  const sh_close_guard_t& guard() const noexcept { return guard_; }

 private:
  sh_close_guard_t guard_;
};
using sh_close_locker_t = std::shared_ptr<close_locker_t>;

// Runs `close_handle` once the guard is marked: now, or on a later check of a one-second timer
// on `io`. What `close_handle` needs is captured in it.
void delayed_close(asio::io_context& io, sh_close_guard_t guard, std::function<void()> close_handle);

}  // namespace network::utils

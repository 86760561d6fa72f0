// The keep-alive sender: an "ALIVE" command at a fixed period for as long as the sender lives,
// so that the peer sees the connection in use while a long transfer runs.
//
//   auto alive = network::proto::alive_sender::create(io, name,
//       [layer](network::request_queue&& q) { layer->async_send(std::move(q)); }, runtime::timegap_t(30, 0));
//   handler_watchers.push_back(alive);  // its counts travel in every ALIVE line
//
// The line is "ALIVE <arrived> <speed> <quoted name>": the last byte count and speed it has
// been told as a progress watcher. The first command goes out one period after create; each
// next period starts when the previous expiry is handled. Releasing the last handle stops it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "network/requests/request_queue.h"
#include "network/timers/steady.h"
#include "protocol/command/handler.h"
#include "runtime/time/timegap.h"

namespace asio {
class io_context;
}

namespace network::proto {

class alive_sender : public std::enable_shared_from_this<alive_sender>,
                     public cmd::handler::progress_watcher::iface {
 public:
  using send_function = std::function<void(network::request_queue&&)>;
  using progress_function = std::function<void(unsigned arrived, unsigned speed)>;

  // Exceptions of `send` leave the timer handler for the thread that runs `io`; the next
  // period is armed already.
  static std::shared_ptr<alive_sender> create(asio::io_context& io, const std::string& name, const send_function& send,
                                              runtime::timegap_t period);
  ~alive_sender() override;
  alive_sender(const alive_sender&) = delete;
  alive_sender& operator=(const alive_sender&) = delete;

  // Store the count or the speed, then call every progress function with both, on the
  // caller's thread.
  void arrived_updated(unsigned n) override;
  void speed_updated(unsigned n) override;

  // Called on every progress update; add them before the updates begin.
  void add_progress_function(progress_function fn);

 private:
  alive_sender(asio::io_context& io, const std::string& name, const send_function& send, runtime::timegap_t period);

  // Arms the timer for one period; the sender must be owned by a shared handle.
  void schedule();
  void on_timer(const std::error_code& error);
  void progress();

  const timers::sh_steady timer_;
  const std::string name_;
  const send_function send_;
  const runtime::timegap_t period_;
  std::deque<progress_function> progress_functions_;
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> speed_{0};
};

}  // namespace network::proto

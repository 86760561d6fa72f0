// A strand: handlers handed to one strand run one at a time, in the order they were handed
// over, on whichever threads run its io_context. Connections, explorers and other objects
// whose handlers must not overlap share one through its shared handle.
//
//   network::sh_strand s = std::make_shared<network::strand>(io);
//   s->post([self] { self->step(); });                 // always later, never on this stack
//   socket.async_wait(..., asio::bind_executor(s->get_executor(), handler));
#pragma once

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <utility>

namespace network {

class strand {
 public:
  using executor_type = asio::strand<asio::io_context::executor_type>;

  explicit strand(asio::io_context& io) : io_(io), executor_(asio::make_strand(io)) {}
  strand(const strand&) = delete;
  strand& operator=(const strand&) = delete;

  asio::io_context& get_io_context() const noexcept { return io_; }
  const executor_type& get_executor() const noexcept { return executor_; }

  // Queues the handler; it runs after every handler queued before it.
  template <class Handler>
  void post(Handler&& handler) {
    asio::post(executor_, std::forward<Handler>(handler));
  }
  // Runs the handler at once when the calling thread is already inside this strand, else
  // queues it as post does.
  template <class Handler>
  void dispatch(Handler&& handler) {
    asio::dispatch(executor_, std::forward<Handler>(handler));
  }
  bool running_in_this_thread() const noexcept { return executor_.running_in_this_thread(); }

 private:
  asio::io_context& io_;
  executor_type executor_;
};

using sh_strand = std::shared_ptr<strand>;

}  // namespace network

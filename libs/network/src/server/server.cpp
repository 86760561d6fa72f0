/*
 * Runs a TCP listening server. create picks the TCP descriptor out of the spec variant and builds
 * server_impl, which opens, binds and listens at once and optionally starts a discovery server.
 * start stores the connection callback and begins an accept loop in which each success re-arms the
 * accept, counts the connection, makes the socket non-blocking and passes it to the callback.
 * Accept failures re-arm either at once or after a timer. Handlers hold only a weak_ptr, so once
 * the server is gone, pending completions do nothing.
 */
#include "network/server/server.h"

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include "core/log.h"
#include "network/core/error.h"
#include "network/discovery/server.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/ip/socket_text.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "network/socket/utils.h"
#include "network/timers/steady.h"
#include "runtime/logging/log.h"

namespace network {

namespace {

namespace cls = runtime::logging::msgclass;
namespace ns = exceptions_namespace;

void trace(const char* what) {
  // With the debug::TRANSPORT switch off, no logging query is made at all.
  if (!debug::TRANSPORT) return;
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_TRDEBUG, cls::ERROR))
    runtime::logging::log(code, "server::impl %s", what);
}

// A connection that went away while it was being accepted: accept the next one at once.
bool accept_again_at_once(const std::error_code& error) {
  // Only these two errors re-arm at once; every other accept error waits for the restart timer.
  return error == asio::error::connection_aborted || error == std::errc::protocol_error;
}

class server_impl final : public server, public std::enable_shared_from_this<server_impl> {
 public:
  server_impl(asio::io_context& io, const tcp_server_descriptor& descriptor, bool reuse_address)
      : io_(io), descriptor_(descriptor), acceptor_(std::make_shared<asio::ip::tcp::acceptor>(io)) {
    const asio::ip::tcp::endpoint& endpoint = descriptor_.endpoint;
    acceptor_->open(endpoint.protocol());
    // The option is set before bind, the call it affects.
    if (reuse_address) acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen(SOMAXCONN);
    log_name_ = detail::format_tcp_endpoint(endpoint, true, false, true);
    std::error_code error;
    acceptor_->listen(SOMAXCONN, error);
    // An error from listen reported through the error code is turned into socket_listen_exception
    // carrying the error text.
    if (error) {
      ns::socket_listen_exception::raise("unable to place socket in listen state because of %s",
                                         network::error(error).c_str());
    }
    detail::log(runtime::logging::SS_SOCKSERV, cls::DEBUG3, "%s: socket placed in listen state with limit %lu",
                log_name_.c_str(), static_cast<unsigned long>(SOMAXCONN));
    // Only a descriptor carrying discovery settings gets a discovery server; the byte counters
    // below report 0 without one.
    if (descriptor_.discovery) {
      discovery_ = discovery::server::create(io, dg_server_spec_t(std::in_place_index<1>, *descriptor_.discovery),
                                             descriptor_.name);
    }
  }

  ~server_impl() override {
    std::error_code ignored;
    // Cancels any pending accept; its handler then finds the weak_ptr expired and does nothing.
    acceptor_->cancel(ignored);
    detail::log(runtime::logging::SS_SOCKSERV, cls::DEBUG3, "%s: dead", log_name_.c_str());
  }

  void start(const callback_type& callback) override {
    trace("start listen");
    // shared_from_this in start_accept needs the object to be owned by a shared_ptr, which create
    // ensures through make_shared.
    if (!callback) ns::BUG_exception::raise("callback type for server cannot be empty");
    // exchange makes any second start raise, even one made at the same time as the first.
    if (started_.exchange(true)) ns::BUG_exception::raise("%s: server already started", log_name_.c_str());
    callback_ = callback;
    start_accept();
    detail::log(runtime::logging::SS_SOCKSERV, cls::TRACE, "%s: started to listen", log_name_.c_str());
  }

  std::uint64_t accepted() const override { return accepted_.load(); }
  std::uint64_t discovery_sent_bytes() const override { return discovery_ ? discovery_->sent_bytes() : 0; }
  std::uint64_t discovery_received_bytes() const override { return discovery_ ? discovery_->received_bytes() : 0; }

 private:
  void start_accept() {
    trace("start listen (internal)");
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    acceptor_->async_accept(
        *socket, [self = std::weak_ptr<server_impl>(shared_from_this()), socket](const std::error_code& error) {
          if (const auto alive = self.lock()) alive->on_accept(socket, error);
        });
  }

  void on_accept(const std::shared_ptr<asio::ip::tcp::socket>& socket, const std::error_code& error) {
    trace("handle accept");
    if (error) {
      detail::log(runtime::logging::SS_SOCKSERV, cls::ERROR, "%s: accept operation failed because of %s",
                  log_name_.c_str(), network::error(error).c_str());
      if (accept_again_at_once(error))
        start_accept();
      else
        schedule_restart();
      return;
    }
    // Re-armed before the callback runs, so a slow or throwing callback does not stop later
    // accepts.
    start_accept();
    // On failure compare_exchange_weak reloads n, so the loop adds exactly 1 even under
    // contention.
    for (std::uint64_t n = accepted_.load(); !accepted_.compare_exchange_weak(n, n + 1);) {
    }
    const std::string peer = detail::format_endpoint<detail::remote_ep>(*socket, true, false, true);
    detail::log(runtime::logging::SS_SOCKSERV, cls::TRACE, "%s: new connection \"%s\" accepted", log_name_.c_str(),
                peer.c_str());
    utils::set_non_block(socket.get(), peer);
    // Alternative 1 of the variant carries the TCP socket pointer.
    callback_(stream_socket_ptrs_variant(std::in_place_index<1>, socket));
  }

  void schedule_restart() {
    timers::sh_steady timer = timers::steady::create(io_);
    timer->expires_after(runtime::timegap_t(10, 0));
    // The timer is captured to keep it alive until it fires; the server is held weakly, as in
    // start_accept.
    timer->async_wait([self = std::weak_ptr<server_impl>(shared_from_this()), timer](const std::error_code& error) {
      if (const auto alive = self.lock()) alive->on_restart_timer(error);
    });
  }

  void on_restart_timer(const std::error_code& error) {
    // operation_aborted means the wait was cancelled, so no accept is restarted.
    if (error == asio::error::operation_aborted) return;
    if (error) {
      detail::log(runtime::logging::SS_SOCKSERV, cls::ERROR, "%s: scheduled listen start failed because of %s",
                  log_name_.c_str(), network::error(error).c_str());
      // Any other timer error is logged and the restart is scheduled again.
      schedule_restart();
      return;
    }
    start_accept();
  }

  asio::io_context& io_;
  const tcp_server_descriptor descriptor_;
  const std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::string log_name_;
  std::atomic<std::uint64_t> accepted_{0};
  discovery::server::shared discovery_;
  callback_type callback_;
  std::atomic<bool> started_{false};
};

}  // namespace

server::~server() = default;

std::shared_ptr<server> server::create(asio::io_context& io, const server_spec_t& descriptor, bool reuse_address) {
  // Each alternative of server_spec_t must convert to const tcp_server_descriptor& for this visit
  // to compile; server_impl then keeps its own copy.
  const tcp_server_descriptor& d =
      std::visit([](const auto& v) -> const tcp_server_descriptor& { return v; }, descriptor);
  return std::make_shared<server_impl>(io, d, reuse_address);
}

}  // namespace network

// The listener: one TCP endpoint, one accept outstanding at a time, and a started data socket
// for every accepted connection, handed to the on-connected callback.
//
// Accept completions run on a thread of the acceptor's io_context, outside any strand; the next
// accept is armed before the accepted connection is set up. After a failure the next accept
// starts at once or after 10 seconds. Closing stops accepting, drops the callback and the TLS
// context, cancels a pending restart, and closes the OS acceptor once no accept handler can
// touch it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include "network/stream/socket.h"
#include "network/timers/steady.h"
#include "network/tls/context.h"
#include "runtime/sync/spinlock.h"
#include "stream/acceptor_iface.h"
#include "stream/close_guard.h"

namespace network::stream {

class plain_acceptor : public listen_socket, public std::enable_shared_from_this<plain_acceptor> {
 public:
  using sh_acceptor = std::shared_ptr<acceptor_iface>;

  std::string get_bind_name() const override;
  std::string get_local_name() const override;
  void use_bind_name(bool numeric) override;
  std::string get_name() const override;
  void close() override;

  // Opens, binds, names and listens; network_exception with the step's text on failure.
  void initialize();
  // Arms the next accept; network_exception "unable to start accepting on \"%s\" because of %s".
  void start_accept();

 protected:
  plain_acceptor(asio::io_context& sockets, sh_acceptor acceptor, const tls::context::shared& context,
                 const on_connected_callback& on_connected, runtime::logging::subsystem_t subsystem,
                 unsigned read_size, unsigned chunk_limit);
  ~plain_acceptor() override;

 private:
  void accept_handler(const plain_socket::sh_plain_socket& socket, const std::error_code& error);
  void accepted(const plain_socket::sh_plain_socket& socket);
  void schedule_restart();
  void restart_handler(const std::error_code& error);

  asio::io_context& sockets_;
  const sh_acceptor acceptor_;
  std::atomic<tls::context::shared> tls_context_;
  mutable runtime::syncers::spinlock name_lock_;  // the name, the callback and the restart timer
  on_connected_callback on_connected_;
  std::string name_;
  timers::sh_steady restart_timer_;
  std::atomic<network::utils::sh_close_locker_t> close_locker_;
  const unsigned read_size_;
  const unsigned chunk_limit_;
  const runtime::logging::subsystem_t subsystem_;
  std::atomic<bool> numeric_names_{true};
  std::atomic<bool> closed_{false};
};

// Builds the acceptor interface over an asio acceptor.
template <class Socket>
class generic_acceptor : public plain_acceptor {
 protected:
  using plain_acceptor::plain_acceptor;
};

// The TCP listener.
class tcpip_listen final : public generic_acceptor<asio::ip::tcp::socket> {
 public:
  tcpip_listen(asio::io_context& sockets, asio::io_context& acceptor, const asio::ip::tcp::endpoint& endpoint,
               const tls::context::shared& context, const on_connected_callback& on_connected,
               runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit);
};

}  // namespace network::stream

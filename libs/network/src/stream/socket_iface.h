// The narrow interface of a data socket over its OS socket, and its one implementation over an
// asio TCP socket. The name arguments are used only in log messages.
#pragma once

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "network/strand/strand.h"
#include "runtime/logging/subsystem.h"
#include "runtime/sync/spinlock.h"
#include "runtime/text/lstr.h"
#include "stream/socket_queue.h"

namespace network {
class sockaddr_t;
struct ifaddrs_t;
}  // namespace network

namespace network::stream {

class socket_iface {
 public:
  using connect_handler = std::function<void(const std::error_code&)>;
  // Completions that run on the socket's strand.
  using wait_handler = asio::executor_binder<std::function<void(const std::error_code&)>, strand::executor_type>;
  using send_handler =
      asio::executor_binder<std::function<void(const std::error_code&, std::size_t)>, strand::executor_type>;

  socket_iface() noexcept;
  virtual ~socket_iface();
  socket_iface(const socket_iface&) = delete;
  socket_iface& operator=(const socket_iface&) = delete;

  // Reads the remote and the local endpoint of the live socket and keeps them.
  virtual void update_endpoints() = 0;
  // Opens a socket of the family of the target endpoint.
  virtual void open(std::error_code& error) = 0;
  virtual void close(std::error_code& error) = 0;
  virtual void shutdown(int how, std::error_code& error) = 0;
  // Pending operations complete with operation_aborted.
  virtual void cancel() = 0;
  virtual void async_connect(connect_handler handler) = 0;
  // Completes when data can be read (or the socket failed), reading nothing.
  virtual void async_wait_for_data(wait_handler handler) = 0;
  // One write of the scatter list (as much of it as the system takes); the handler keeps the
  // list alive.
  virtual void async_send(const utils::socket_queue::sh_sending_bufs_seq& sequence, send_handler handler) = 0;
  // One non-blocking read.
  virtual std::size_t receive(void* buffer, std::size_t length, std::error_code& error) = 0;
  virtual std::size_t available(std::error_code& error) = 0;
  virtual void set_non_block(const std::string& name) = 0;
  virtual void set_linger(const std::string& name, bool on, int seconds) = 0;
  virtual void set_mcastttl(const std::string& name, int ttl) = 0;
  virtual void set_ipttl(const std::string& name, int ttl) = 0;
  virtual void set_nodelay(const std::string& name, bool on) = 0;
  // "ssl://" or "tcp://".
  virtual runtime::lstr_t scheme(bool ssl) const = 0;
  // A kept endpoint: the local or the remote one.
  virtual std::string format_endpoint(bool local, bool with_scheme, bool resolve, bool with_port) const = 0;
  // The MAC of the interface of the kept local address.
  virtual std::string get_mac(const ifaddrs_t& interfaces) const = 0;
  // The remote endpoint of the live socket; "<not_connected>" when it has none.
  virtual std::string format_remote_endpoint(bool resolve) const = 0;
  virtual std::shared_ptr<sockaddr_t> get_remote_sockaddr() const = 0;
  // The endpoint the socket was made for, numeric, with its port.
  virtual std::string target_name() const = 0;
};

template <class Socket>
class generic_socket_impl final : public socket_iface {
 public:
  using endpoint_type = typename Socket::endpoint_type;

  // A socket to connect to `target`, or one already connected (its endpoints read at once).
  generic_socket_impl(runtime::logging::subsystem_t subsystem, std::shared_ptr<Socket> socket,
                      const endpoint_type& target);
  ~generic_socket_impl() override;

  void update_endpoints() override;
  void open(std::error_code& error) override;
  void close(std::error_code& error) override;
  void shutdown(int how, std::error_code& error) override;
  void cancel() override;
  void async_connect(connect_handler handler) override;
  void async_wait_for_data(wait_handler handler) override;
  void async_send(const utils::socket_queue::sh_sending_bufs_seq& sequence, send_handler handler) override;
  std::size_t receive(void* buffer, std::size_t length, std::error_code& error) override;
  std::size_t available(std::error_code& error) override;
  void set_non_block(const std::string& name) override;
  void set_linger(const std::string& name, bool on, int seconds) override;
  void set_mcastttl(const std::string& name, int ttl) override;
  void set_ipttl(const std::string& name, int ttl) override;
  void set_nodelay(const std::string& name, bool on) override;
  runtime::lstr_t scheme(bool ssl) const override;
  std::string format_endpoint(bool local, bool with_scheme, bool resolve, bool with_port) const override;
  std::string get_mac(const ifaddrs_t& interfaces) const override;
  std::string format_remote_endpoint(bool resolve) const override;
  std::shared_ptr<sockaddr_t> get_remote_sockaddr() const override;
  std::string target_name() const override;

  Socket& socket() noexcept { return *socket_; }

 private:
  const runtime::logging::subsystem_t subsystem_;
  const std::shared_ptr<Socket> socket_;
  const endpoint_type target_;
  mutable runtime::syncers::spinlock endpoints_lock_;  // the kept endpoints
  endpoint_type remote_;
  endpoint_type local_;
};

extern template class generic_socket_impl<asio::ip::tcp::socket>;

}  // namespace network::stream

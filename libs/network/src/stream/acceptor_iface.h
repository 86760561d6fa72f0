// The narrow interface of a listener over its OS acceptor, and its one implementation over an
// asio TCP acceptor.
#pragma once

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "network/tls/context.h"
#include "runtime/logging/subsystem.h"
#include "stream/plain_socket.h"

namespace network::stream {

class acceptor_iface {
 public:
  using accept_handler = std::function<void(const std::error_code&)>;

  acceptor_iface() = default;
  virtual ~acceptor_iface();
  acceptor_iface(const acceptor_iface&) = delete;
  acceptor_iface& operator=(const acceptor_iface&) = delete;

  // Opens an acceptor of the family of the bind endpoint.
  virtual void open(std::error_code& error) = 0;
  virtual void close(std::error_code& error) = 0;
  // The outstanding accept completes with operation_aborted.
  virtual void cancel() = 0;
  virtual void set_reuse_address(std::error_code& error) = 0;
  virtual void bind(std::error_code& error) = 0;
  virtual void listen(int backlog, std::error_code& error) = 0;
  // Accepts the next connection into `peer`.
  virtual void async_accept(const plain_socket::sh_plain_socket& peer, accept_handler handler) = 0;
  // "address:port" of the bound endpoint, or of the configured one when bound to a wildcard
  // address; asio's system_error "local_endpoint" when the bound endpoint cannot be read.
  virtual std::string format_bind_endpoint() const = 0;
  // The scheme, host name and port of the bound endpoint.
  virtual std::string format_local_endpoint() const = 0;
  // "address:port" of the bound endpoint once bound, else of the configured one.
  virtual std::string local_address() const = 0;
  // A data socket for the next incoming connection, on a strand of its own on `io`.
  virtual plain_socket::sh_plain_socket create_socket(asio::io_context& io, const tls::context::shared& context,
                                                      bool tls_in_force, runtime::logging::subsystem_t subsystem,
                                                      bool numeric_names, unsigned read_size,
                                                      unsigned chunk_limit) = 0;
};

template <class Socket>
class generic_acceptor_impl final : public acceptor_iface {
 public:
  generic_acceptor_impl(runtime::logging::subsystem_t subsystem, asio::io_context& io,
                        const asio::ip::tcp::endpoint& endpoint);
  ~generic_acceptor_impl() override;

  void open(std::error_code& error) override;
  void close(std::error_code& error) override;
  void cancel() override;
  void set_reuse_address(std::error_code& error) override;
  void bind(std::error_code& error) override;
  void listen(int backlog, std::error_code& error) override;
  void async_accept(const plain_socket::sh_plain_socket& peer, accept_handler handler) override;
  std::string format_bind_endpoint() const override;
  std::string format_local_endpoint() const override;
  std::string local_address() const override;
  plain_socket::sh_plain_socket create_socket(asio::io_context& io, const tls::context::shared& context,
                                              bool tls_in_force, runtime::logging::subsystem_t subsystem,
                                              bool numeric_names, unsigned read_size,
                                              unsigned chunk_limit) override;

 private:
  asio::ip::tcp::endpoint bound_endpoint() const;

  const runtime::logging::subsystem_t subsystem_;
  asio::ip::tcp::acceptor acceptor_;
  const asio::ip::tcp::endpoint endpoint_;
  bool bound_ = false;
};

extern template class generic_acceptor_impl<asio::ip::tcp::socket>;

}  // namespace network::stream

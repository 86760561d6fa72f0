/*
 * Implements the acceptor interface over an asio TCP acceptor, templated on the socket type and
 * explicitly instantiated for asio::ip::tcp::socket. A caller drives it in order: open for the
 * endpoint's family, optionally set_reuse_address, then bind and listen, and then async_accept
 * into sockets made by create_socket. open, close, bind and listen report failures through an
 * error code, while the endpoint accessors throw asio::system_error when the bound address cannot
 * be read. Creation and deletion are traced when the subsystem's socket trace is on.
 */
#include "stream/acceptor_iface.h"

#include <asio/socket_base.hpp>
#include <asio/system_error.hpp>

#include "network/ip/endpoint.h"
#include "network/strand/strand.h"
#include "stream/socket_trace.h"

namespace network::stream {

acceptor_iface::~acceptor_iface() = default;

template <class Socket>
generic_acceptor_impl<Socket>::generic_acceptor_impl(runtime::logging::subsystem_t subsystem, asio::io_context& io,
                                                     const asio::ip::tcp::endpoint& endpoint)
    : subsystem_(subsystem), acceptor_(io), endpoint_(endpoint) {
  if (const unsigned code = detail::socket_trace_code(subsystem_))
    runtime::logging::log(code, "Acceptor iface %p created", static_cast<void*>(this));
}

template <class Socket>
generic_acceptor_impl<Socket>::~generic_acceptor_impl() {
  if (const unsigned code = detail::socket_trace_code(subsystem_))
    runtime::logging::log(code, "Acceptor iface %p deleted", static_cast<void*>(this));
}

template <class Socket>
void generic_acceptor_impl<Socket>::open(std::error_code& error) {
  // The family follows the configured address, so an IPv4 endpoint opens an IPv4 acceptor.
  acceptor_.open(endpoint_.address().is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), error);
}

template <class Socket>
void generic_acceptor_impl<Socket>::close(std::error_code& error) {
  acceptor_.close(error);
}

template <class Socket>
void generic_acceptor_impl<Socket>::cancel() {
  std::error_code ignored;
  // Any error from cancel is discarded.
  acceptor_.cancel(ignored);
}

template <class Socket>
void generic_acceptor_impl<Socket>::set_reuse_address(std::error_code& error) {
  acceptor_.set_option(asio::socket_base::reuse_address(true), error);
}

template <class Socket>
void generic_acceptor_impl<Socket>::bind(std::error_code& error) {
  acceptor_.bind(endpoint_, error);
  // bound_ records only a successful bind; local_address uses it to avoid querying an acceptor
  // that is not bound.
  if (!error) bound_ = true;
}

template <class Socket>
void generic_acceptor_impl<Socket>::listen(int backlog, std::error_code& error) {
  acceptor_.listen(backlog, error);
}

template <class Socket>
void generic_acceptor_impl<Socket>::async_accept(const plain_socket::sh_plain_socket& peer, accept_handler handler) {
  // The peer must actually be a tcpip_socket, because static_pointer_cast performs no check.
  acceptor_.async_accept(std::static_pointer_cast<tcpip_socket>(peer)->asio_socket(), std::move(handler));
}

template <class Socket>
asio::ip::tcp::endpoint generic_acceptor_impl<Socket>::bound_endpoint() const {
  std::error_code error;
  const asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(error);
  if (error) throw asio::system_error(error, "local_endpoint");
  return bound;
}

template <class Socket>
std::string generic_acceptor_impl<Socket>::format_bind_endpoint() const {
  const asio::ip::tcp::endpoint bound = bound_endpoint();
  const std::string address = ip::format_addr(bound.address());
  if (address == "0.0.0.0" || address == "[::]") return ip::format_ep(endpoint_.address(), endpoint_.port());
  return ip::format_ep(bound.address(), bound.port());
}

template <class Socket>
std::string generic_acceptor_impl<Socket>::format_local_endpoint() const {
  return network::detail::format_tcp_endpoint(bound_endpoint(), true, true, true);
}

template <class Socket>
std::string generic_acceptor_impl<Socket>::local_address() const {
  // Before a successful bind, the configured endpoint is used and the acceptor is not queried.
  const asio::ip::tcp::endpoint which = bound_ ? bound_endpoint() : endpoint_;
  return ip::format_ep(which.address(), which.port());
}

template <class Socket>
plain_socket::sh_plain_socket generic_acceptor_impl<Socket>::create_socket(
    asio::io_context& io, const tls::context::shared& context, bool tls_in_force,
    runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size, unsigned chunk_limit) {
  // Each accepted socket gets its own new strand and asio socket on the io_context passed in.
  return std::make_shared<tcpip_socket>(std::make_shared<strand>(io), std::make_shared<Socket>(io), context,
                                        tls_in_force, subsystem, numeric_names, read_size, chunk_limit, true);
}

// The member definitions live only in this file, so this explicit instantiation is what makes them
// available for the plain TCP socket.
template class generic_acceptor_impl<asio::ip::tcp::socket>;

}  // namespace network::stream

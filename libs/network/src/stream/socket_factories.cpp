// The factories of the client data sockets, and the proxy that connects them.
#include <asio/ip/tcp.hpp>

#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "network/address/spec.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/socket/utils.h"
#include "network/spec/cons.h"
#include "network/stream/socket.h"
#include "network/strand/strand.h"
#include "runtime/exceptions/exception.h"
#include "stream/plain_socket.h"
#include "stream/socket_trace.h"

namespace network::stream {

namespace {

// A trace of a factory, not tied to a socket.
template <class... Args>
void trace(runtime::logging::subsystem_t subsystem, const char* format, Args... args) {
  // Logs only when the subsystem's trace code is nonzero; the arguments go to the printf-style
  // format unchanged.
  if (const unsigned code = detail::socket_trace_code(subsystem)) runtime::logging::log(code, format, args...);
}

// A trace of the endpoints a factory was given, read only when the trace is on. A socket whose
// peer has gone has no remote endpoint to show: the trace shows why, the socket is made.
template <class Variant>
void trace_addr(runtime::logging::subsystem_t subsystem, const char* format, const Variant& endpoints) {
  const unsigned code = detail::socket_trace_code(subsystem);
  // Returns before get_addr runs, so with the trace off the endpoints are never read.
  if (code == 0) return;
  std::string text;
  try {
    text = network::utils::get_addr(endpoints);
  } catch (const std::exception& e) {
    // The exception's text stands in for the address and does not leave the factory.
    text = exceptions::impl::what(e);
  }
  runtime::logging::log(code, format, text.c_str());
}

// With empty port text, the port is default_port; otherwise ip::make_ep parses the port text. Any
// std::exception from make_ep is raised again as a spec_parse_error that shows host, port and the
// cause.
asio::ip::tcp::endpoint endpoint_of(const std::string& host, const std::string& port, unsigned short default_port,
                                    ip_type_t type) {
  asio::ip::tcp::endpoint endpoint;
  try {
    if (port.empty()) {
      ip::make_ep(endpoint, host, default_port, type);
    } else {
      ip::make_ep(endpoint, host, port, type);
    }
  } catch (const std::exception& e) {
    exceptions_namespace::spec_parse_error::raise("unable to parse IP address \"%s:%s\" because of %s", host.c_str(),
                                                  port.c_str(), exceptions::impl::what(e).c_str());
  }
  return endpoint;
}

// The host a TLS client names to its server: without the brackets of an IPv6 address.
std::string peer_of(const std::string& host) {
  // "[::1]" gives "::1"; a lone "[" or text with only one bracket is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

data_socket::~data_socket() = default;

// start() first settles the socket this proxy held, connecting or dropping it by start's rule. The
// socket then moves out of other, leaving other empty so its own start() does nothing; connect_ is
// copied and stays in other.
sh_data_socket_proxy& sh_data_socket_proxy::operator=(sh_data_socket_proxy&& other) noexcept {
  if (this != &other) {
    start();
    socket_ = std::move(other.socket_);
    connect_ = other.connect_;
  }
  return *this;
}

void sh_data_socket_proxy::start() noexcept {
  // A socket nobody kept goes with its proxy, unconnected: started, its connect could complete
  // before the proxy lets it go and report to callbacks whose owner no longer expects them.
  if (socket_ && connect_ != nullptr && socket_.use_count() > 1) connect_(socket_);
  socket_.reset();
}

// parse_tcp_addr splits spec into host and port text and gives the IP type; port serves as the
// default when spec names no port.
sh_data_socket_proxy data_socket::tcp(asio::io_context& io, const std::string& spec, unsigned short port,
                                      const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                      const on_disconnected_callback& on_disconnected,
                                      runtime::logging::subsystem_t subsystem, unsigned read_size,
                                      unsigned chunk_limit) {
  trace(subsystem, "TCP/1 data socket create @ '%s'", spec.c_str());
  if (spec.empty()) exceptions_namespace::net_address_format_exception::raise("empty specification");
  std::string host, port_text;
  const ip_type_t type = parse_tcp_addr(runtime::lstr_t(spec), host, port_text);
  return tcp(io, host, port_text, port, on_connected, on_recv, on_disconnected, subsystem, read_size, chunk_limit,
             type);
}

// The null TLS context makes a plain socket, and errors are reported. No setup hook is passed to
// open_client.
sh_data_socket_proxy data_socket::tcp(asio::io_context& io, const std::string& host, const std::string& port,
                                      unsigned short default_port, const on_connected_callback& on_connected,
                                      const on_recv_callback& on_recv, const on_disconnected_callback& on_disconnected,
                                      runtime::logging::subsystem_t subsystem, unsigned read_size,
                                      unsigned chunk_limit, ip_type_t type) {
  trace(subsystem, "TCP/2 data socket create @ '%s' '%s' ip_type=%u", host.c_str(), port.c_str(),
        static_cast<unsigned>(type));
  if (host.empty()) exceptions_namespace::net_address_format_exception::raise("empty address");
  const asio::ip::tcp::endpoint endpoint = endpoint_of(host, port, default_port, type);
  const auto socket = std::make_shared<tcpip_socket>(io, nullptr, true, subsystem, true, read_size, chunk_limit,
                                                     endpoint, true);
  return plain_socket::open_client(socket, on_connected, on_recv, on_disconnected, {});
}

// With a ready endpoint, nothing is parsed, so no address error can come from here. Only this
// overload lets the caller choose report_errors and pass a setup hook to open_client.
sh_data_socket_proxy data_socket::tcp(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                                      const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                      const on_disconnected_callback& on_disconnected,
                                      runtime::logging::subsystem_t subsystem, unsigned read_size,
                                      unsigned chunk_limit, bool report_errors, const setup_hook_callback& setup) {
  trace(subsystem, "TCP/3 data socket create @ '%s' '%u'", endpoint.address().to_string().c_str(),
        static_cast<unsigned>(endpoint.port()));
  const auto socket = std::make_shared<tcpip_socket>(io, nullptr, true, subsystem, true, read_size, chunk_limit,
                                                     endpoint, report_errors);
  return plain_socket::open_client(socket, on_connected, on_recv, on_disconnected, setup);
}

sh_data_socket_proxy data_socket::ssl(asio::io_context& io, const std::string& host, const std::string& port,
                                      unsigned short default_port, const std::shared_ptr<tls::context>& context,
                                      const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                      const on_disconnected_callback& on_disconnected,
                                      runtime::logging::subsystem_t subsystem, unsigned read_size,
                                      unsigned chunk_limit, ip_type_t type) {
  trace(subsystem, "TCP/1 SSL data socket create @ '%s' '%s' ip_type=%u", host.c_str(), port.c_str(),
        static_cast<unsigned>(type));
  if (host.empty()) exceptions_namespace::net_address_format_exception::raise("empty address");
  const asio::ip::tcp::endpoint endpoint = endpoint_of(host, port, default_port, type);
  // This check comes after the endpoint is built, so a bad address is reported as a parse error
  // even when the context is also null.
  if (!context) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_ssl_ctx");
  const auto socket = std::make_shared<tcpip_socket>(io, context, true, subsystem, true, read_size, chunk_limit,
                                                     endpoint, true);
  // The peer name is set before open_client starts the socket; see peer_of for the bracket rule.
  socket->set_peer_name(peer_of(host));
  return plain_socket::open_client(socket, on_connected, on_recv, on_disconnected, {});
}

sh_data_socket_proxy data_socket::ssl(asio::io_context& io, const std::string& spec, unsigned short default_port,
                                      const std::shared_ptr<tls::context>& context,
                                      const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                      const on_disconnected_callback& on_disconnected,
                                      runtime::logging::subsystem_t subsystem, unsigned read_size,
                                      unsigned chunk_limit) {
  trace(subsystem, "TCP/2 SSL data socket create @ '%s'", spec.c_str());
  if (spec.empty()) exceptions_namespace::net_address_format_exception::raise("empty specification");
  std::string host, port;
  const ip_type_t type = parse_tcp_addr(runtime::lstr_t(spec), host, port);
  return ssl(io, host, port, default_port, context, on_connected, on_recv, on_disconnected, subsystem, read_size,
             chunk_limit, type);
}

sh_data_socket_proxy data_socket::create(asio::io_context& io, const std::string& spec, unsigned short port,
                                         const std::shared_ptr<tls::context>& context,
                                         const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                         const on_disconnected_callback& on_disconnected,
                                         runtime::logging::subsystem_t subsystem, unsigned read_size,
                                         unsigned chunk_limit) {
  trace(subsystem, "Generic data socket create @ '%s'", spec.c_str());
  if (spec.empty()) exceptions_namespace::net_address_format_exception::raise("empty specification");
  const runtime::lstr_t text(spec);
  // The longer prefixes first: "tcp://" begins with "tcp/" too.
  for (const runtime::lstr_t& prefix : {cons::lstr_tcpu, cons::lstr_tcp})
    if (text.starts(prefix))
      return tcp(io, spec.substr(prefix.length), port, on_connected, on_recv, on_disconnected, subsystem, read_size,
                 chunk_limit);
  for (const runtime::lstr_t& prefix : {cons::lstr_sslu, cons::lstr_ssl})
    if (text.starts(prefix))
      return ssl(io, spec.substr(prefix.length), port, context, on_connected, on_recv, on_disconnected, subsystem,
                 read_size, chunk_limit);
  return tcp(io, spec, port, on_connected, on_recv, on_disconnected, subsystem, read_size, chunk_limit);
}

sh_data_socket_proxy data_socket::create(const sh_strand& strand, const network::detail::stream_endpoints_variant& endpoint,
                                         const std::shared_ptr<tls::context>& context, bool tls_in_force,
                                         const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                         const on_disconnected_callback& on_disconnected,
                                         runtime::logging::subsystem_t subsystem, unsigned read_size,
                                         unsigned chunk_limit) {
  trace_addr(subsystem, "stream_endpoints_variant data socket create @ '%s'", endpoint);
  // Each alternative of the variant is read as an asio::ip::tcp::endpoint. Unlike the io_context
  // overloads, this one uses the strand and the caller's tls_in_force.
  const asio::ip::tcp::endpoint& target = std::visit([](const auto& e) -> const auto& { return e; }, endpoint);
  const auto socket = std::make_shared<tcpip_socket>(strand, context, tls_in_force, subsystem, true, read_size,
                                                     chunk_limit, target, true);
  return plain_socket::open_client(socket, on_connected, on_recv, on_disconnected, {});
}

// Wraps a socket that is already connected, so there is no connect step and no on_connected. It
// returns the socket itself rather than a proxy, and starts it here.
sh_data_socket data_socket::create(const sh_strand& strand, const stream_socket_ptrs_variant& connected,
                                   const std::shared_ptr<tls::context>& context, bool tls_in_force,
                                   const on_recv_callback& on_recv, const on_disconnected_callback& on_disconnected,
                                   runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit) {
  trace_addr(subsystem, "stream_socket_ptrs_variant data socket create @ '%s'", connected);
  const std::shared_ptr<asio::ip::tcp::socket>& os_socket =
      std::visit([](const auto& s) -> const auto& { return s; }, connected);
  const auto socket = std::make_shared<tcpip_socket>(strand, os_socket, context, tls_in_force, subsystem, true,
                                                     read_size, chunk_limit, true);
  // The endpoints come from the OS socket; a failed read is only traced and leaves that endpoint
  // empty.
  socket->iface()->update_endpoints();
  // The callbacks and finish_init come before start so that both are in place once the socket
  // runs.
  socket->set_on_recv_callback(on_recv);
  socket->set_on_disconnected_callback(on_disconnected);
  socket->finish_init();
  KST_STREAM_SOCKET_LOG(detail::socket_trace_code(subsystem), socket.get(), socket->get_name(),
                        "using ready data socket");
  socket->start(false);
  return socket;
}

}  // namespace network::stream

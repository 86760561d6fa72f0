// The texts of a socket's own and peer endpoints, for log lines and connection names.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <string>

namespace network::detail {

// Which endpoint of a socket format_endpoint writes.
struct local_ep {};
struct remote_ep {};

// As format_tcp_endpoint (format_udp_endpoint) writes it; a failed reverse lookup falls back to
// the numeric text, an endpoint the system cannot give to "<not_connected>", a text that
// cannot be made to "<bad_endpoint>". Never raises.
template <class Which>
std::string format_endpoint(const asio::ip::tcp::socket& socket, bool with_protocol, bool resolve, bool with_port);
template <class Which>
std::string format_endpoint(const asio::ip::udp::socket& socket, bool with_protocol, bool resolve, bool with_port);

}  // namespace network::detail

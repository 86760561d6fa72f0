// The name of a server socket, known before the socket exists: it depends on its endpoints only.
#pragma once

#include <asio/ip/udp.hpp>

#include <string>

namespace network::udp::detail {

// "mcast://<group>[-<local address>]:<port>" with a group, "udp://<local address>:<port>"
// without one (0.0.0.0:0); the group's port unless it is 0.
std::string server_socket_name(const asio::ip::udp::endpoint& group, const asio::ip::udp::endpoint& local);

}  // namespace network::udp::detail

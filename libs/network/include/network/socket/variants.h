// What a stream connection is made from: an endpoint to connect to, or a socket that is
// already connected; and the datagram endpoints that discovery explores. Both alternatives of
// each variant are handled alike.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <variant>

namespace network {

namespace detail {
using stream_endpoints_variant = std::variant<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint>;
using datagram_endpoints_variant = std::variant<asio::ip::udp::endpoint, asio::ip::udp::endpoint>;
}

using stream_socket_ptrs_variant =
    std::variant<std::shared_ptr<asio::ip::tcp::socket>, std::shared_ptr<asio::ip::tcp::socket>>;

}  // namespace network

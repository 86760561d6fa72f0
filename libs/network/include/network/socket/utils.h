// Socket options, socket queries and the texts of socket addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>

#include "network/socket/variants.h"

namespace network {

namespace utils {

// Option setters on asio sockets. A failure is logged as a warning on "Socket" ("<name>: unable
// to <action> because of <reason>"), never raised.
void set_ipttl(asio::ip::udp::socket* socket, const std::string& name, int ttl);
void set_ipttl(asio::ip::tcp::socket* socket, const std::string& name, int ttl);
// Raises std::out_of_range for hops outside 0..255, before anything is set.
void set_mcastttl(asio::ip::udp::socket* socket, const std::string& name, int hops);
void set_linger(asio::ip::tcp::socket* socket, const std::string& name, bool on, int seconds);
// A failure is not logged when the option already has the wanted state.
void set_nodelay(asio::ip::tcp::socket* socket, const std::string& name, bool on);
// A failure is not logged when the socket is already non-blocking.
void set_non_block(asio::ip::udp::socket* socket, const std::string& name);
void set_non_block(asio::ip::tcp::socket* socket, const std::string& name);
void set_non_block(asio::ip::tcp::acceptor* socket, const std::string& name);

// "tcp://address:port" of the endpoint to connect to; "local -> remote" of a connected socket
// (asio's system_error when the socket has either end no more).
std::string get_addr(const detail::stream_endpoints_variant& endpoint);
std::string get_addr(const stream_socket_ptrs_variant& socket);

}  // namespace utils

// Plain descriptors. The setters and queries report failure by their result.
bool set_keepalive(int socket, bool on, unsigned idle_seconds);
bool set_linger(int socket, bool on, int seconds);
bool set_nodelay(int socket, bool on);
// Only a stream socket (type SOCK_STREAM) can be listening.
bool is_sock_listen(int socket, int type);
// Shuts both directions down, then closes; the result of the close.
int destroy_socket(int socket);
// The socket's type, and its text appended ("TCP ", "UDP6 ", "UNIX/ST " ...).
bool get_sock_type(int socket, int* type, std::string* text);
// The own and the peer address appended as "address:port"; -1, text untouched, on failure;
// else the address family.
int get_my_name(int socket, std::string& text);
int get_peer_name(int socket, std::string& text);
int decode_name(const sockaddr* address, int length, std::string& text);
// The address (or, with `resolve`, its host name when it has one), then ":port" when asked.
void print_ip_addr(const sockaddr_in* address, std::string& text, bool resolve, bool with_port);
void print_ip6_addr(const sockaddr_in6* address, std::string& text, bool resolve, bool with_port);
// The port of an IPv4 or IPv6 socket address (the two keep it at the same place); another
// family raises network_exception.
std::uint16_t get_port(const sockaddr_in& address);
// The host's name, fully qualified when asked and known; "localhost" when there is none.
std::string my_host_name(bool fully_qualified);

}  // namespace network

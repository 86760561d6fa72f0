// Endpoints from host texts (names resolved through the DNS lookups), the texts of addresses
// and endpoints, conversions between system address structures and asio addresses, and the
// size of the next socket read.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "network/address/spec.h"

namespace asio::ip {
class address;
class tcp;
class udp;
class icmp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace asio::ip

namespace network {

namespace ip {

using tcp_endpoint = asio::ip::basic_endpoint<asio::ip::tcp>;
using udp_endpoint = asio::ip::basic_endpoint<asio::ip::udp>;
using icmp_endpoint = asio::ip::basic_endpoint<asio::ip::icmp>;

// Dotted IPv4; IPv6 in brackets.
std::string format_addr(const asio::ip::address& address);
// "address:port", an IPv6 address in brackets.
std::string format_ep(const asio::ip::address& address, std::uint16_t port);

// One endpoint of the host, chosen at random among those it resolves to; `type` limits the
// family. Raises spec_parse_error "unable to resolve host:port because of ..." when there is
// none; a service text is first looked up as a port.
void make_ep(tcp_endpoint& out, const std::string& host, const std::uint16_t& port, ip_type_t type);
void make_ep(tcp_endpoint& out, const std::string& host, const std::string& service, ip_type_t type);
void make_ep(udp_endpoint& out, const std::string& host, const std::uint16_t& port, ip_type_t type);
void make_ep(udp_endpoint& out, const std::string& host, const std::string& service, ip_type_t type);
void make_ep(icmp_endpoint& out, const std::string& host, const std::uint16_t& port, ip_type_t type);

// The size of the next read on a stream socket: the bytes reported available, bounded by
// `limit` (0: no bound); `fallback` when there is an error or nothing is reported.
unsigned available_input(std::size_t bytes, const std::error_code& error, unsigned fallback, unsigned limit);

}  // namespace ip

namespace detail {

// The endpoint text: "tcp://" when `with_protocol`, the host name of a reverse lookup when
// `resolve` (else the address, IPv6 in brackets), ":port" when `with_port`.
std::string format_tcp_endpoint(const network::ip::tcp_endpoint& endpoint, bool with_protocol, bool resolve,
                                bool with_port);
std::string format_udp_endpoint(const network::ip::udp_endpoint& endpoint, bool with_protocol, bool resolve,
                                bool with_port);

namespace ip::detail {

void format_endpoint(std::string& out, const asio::ip::address& address, std::uint16_t port, const char* protocol,
                     bool with_protocol, bool resolve, bool with_port);

// Every endpoint of the host: a literal of the family `type` asks for, else the IPv4 and then
// the IPv6 addresses of the name, each family only when an interface has it.
template <class Endpoint>
std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, ip_type_t type);
template <class Endpoint>
std::vector<Endpoint> resolve(const std::string& host, const std::string& service, ip_type_t type);

asio::ip::address in_addr_to_asio_address(const in_addr& address);
asio::ip::address in_addr_to_asio_address(const in6_addr& address, int scope);
// Literals only (no lookup); false, `out` untouched, for other texts.
bool string_to_asio_v4_address(const std::string& text, asio::ip::address& out);
bool string_to_asio_v6_address(const std::string& text, asio::ip::address& out);
// An IPv4 or IPv6 socket address; another family raises BUG_exception.
asio::ip::address sockaddr_to_asio_address(const sockaddr& address);

}  // namespace ip::detail
}  // namespace detail

}  // namespace network

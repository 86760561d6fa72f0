// Server and client specifications: the short texts by which a configuration names where a
// server listens or where a client connects.
//
//   server:   ip(10.0.0.5), port(2193), name(kstcs), discovery(yes), multicast(yes),
//             multicast-group(231.0.0.1)         "ip" first; ip([fd00::5]) for IPv6
//   datagram: [udp/]group[:port][-address[:port]]       "udp/231.0.0.1:3000-10.0.0.5"
//   client:   [tcp/|ssl/]host[:port] | udp/group[:port] | srv/[service][@domain]
//
// Every variant here fills its second alternative (the fourth for datagram client
// endpoints); callers treat the alternatives alike.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "network/acl/acl.h"

namespace network {

// Where a server answers discovery: its datagram endpoint, the multicast group it joins, and
// the access list it checks (disabled, priority "deny", by default).
template <class DatagramEndpoint>
struct discovery_descriptor {
  DatagramEndpoint endpoint;
  std::optional<DatagramEndpoint> multicast;
  acl_t acl;
};

template <class StreamEndpoint, class DatagramEndpoint>
class server_descriptor {
 public:
  virtual ~server_descriptor() = default;
  virtual void set_dummy_name() { name = "dummy"; }

  std::string name;
  StreamEndpoint endpoint;
  std::optional<discovery_descriptor<DatagramEndpoint>> discovery;
};

using tcp_server_descriptor = server_descriptor<asio::ip::tcp::endpoint, asio::ip::udp::endpoint>;
using udp_discovery_descriptor = discovery_descriptor<asio::ip::udp::endpoint>;
using server_spec_t = std::variant<tcp_server_descriptor, tcp_server_descriptor>;
using dg_server_spec_t = std::variant<udp_discovery_descriptor, udp_discovery_descriptor>;
using client_endpoint_t =
    std::variant<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint, asio::ip::udp::endpoint, asio::ip::udp::endpoint>;

// Raise spec_parse_error (the network kinds for addresses that do not resolve, BUG_exception
// for the forms not supported here, the number conversion's number_format_exception for a
// port that is no number). A property given twice, a port above 65535 and a scope above 32
// bits are refused.
server_spec_t parse_server_spec(const std::string& text);
// The same properties as (name, value) pairs, the "ip" pair wherever it stands.
server_spec_t parse_server_spec(const std::vector<std::pair<std::string, std::string>>& properties);
dg_server_spec_t parse_dg_server_spec(const std::string& text);
// Every endpoint the target resolves to, in order; the caller tries them in turn.
std::vector<client_endpoint_t> parse_client_spec(const std::string& text);

namespace detail::ip {
namespace srv::traits {
// "service@domain" through the DNS SRV record "_service._tcp.domain" (service "kstcs" when
// empty).
std::vector<asio::ip::tcp::endpoint> parse_client_stream_spec(const std::string& text);
}  // namespace srv::traits
namespace detail {
// A multicast group for a server of the given family: unchanged for IPv4; for IPv6 empty or
// bracketed (the brackets removed).
std::string preparse_discovery_addr(bool ipv6, const std::string& value);
// "yes" or "no", any case.
bool make_bool(const char* name, const char* value);
}  // namespace detail
}  // namespace detail::ip

}  // namespace network

// The host's interface addresses: one element per unicast address, with the flags, hardware
// address and names of its interface; and what can be learnt from them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>

#include "network/ip/sockaddr.h"
#include "runtime/text/lstr.h"

namespace asio::ip {
class address;
}
namespace runtime::big {
class number;
}

namespace network {

struct ifaddr_t {
  sockaddr_t addr;
  sockaddr_t netmask;    // from the address's prefix length
  sockaddr_t broadcast;  // always empty
  std::string mac;       // "00:1a:2b:3c:4d:5e"; empty without a hardware address
  std::string name;      // the interface name ("eth0")
  std::string friendly_name;
  std::string description;
  bool up = false;  // administratively up and running
  bool loopback = false;
  bool multicast = false;
};

// Interfaces in the system's order, each one's addresses in the system's order.
struct ifaddrs_t : std::list<ifaddr_t> {
  // Writes the list into the log under `code` (from runtime::logging::is_logged); 0 writes nothing.
  void dump(unsigned code) const;
};

// The addresses of family 0 (all), AF_INET or AF_INET6; another family raises BUG_exception,
// a failing system query network_exception. IPv6 addresses carry their interface's index as
// scope.
ifaddrs_t getifaddrs(std::uint16_t family);

struct supported_families_t {
  bool ipv4 = false;
  bool ipv6 = false;
};
// Which families the host's interface addresses have.
supported_families_t supported_families();

namespace detail::ip::detail {
// The hardware address of the interface that carries `address` (an IPv6 address is matched by
// its scope, the interface index) replaces `mac`; left unchanged without a match. An empty list
// is read from the system first.
void format_mac(std::string& mac, const asio::ip::address& address, const ifaddrs_t& list);
}  // namespace detail::ip::detail

// IPv6 addresses as 128-bit numbers, the first byte highest.
void in6_addr_to_bignum(const in6_addr& address, runtime::big::number& out);
void bignum_to_in6_addr(const runtime::big::number& number, in6_addr& out);
// False for empty text and for text that is no IPv6 literal; the scope goes to `scope`.
bool ipv6_to_bignum(runtime::lstr_t text, runtime::big::number& out, int* scope);

}  // namespace network

// Address texts: a host with an optional port, the same behind an optional "tcp/" prefix, a
// full address specification, and service names or numbers as ports.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.h"

namespace network {

// The family a host text asks for.
enum ip_type_t : std::uint32_t {
  ip_v4_only = 0,  // the host was written in parentheses
  ip_v6_only = 1,  // the host was written in square brackets
  ip_any = 2,      // no brackets
};

// "host", "host:port", "[v6]:port" or "(v4):port" into host (brackets removed) and port; both
// are emptied first. A bare IPv6 address is cut at its first colon. Raises spec_parse_error
// for a missing closing bracket and for text after it that does not start with ':'.
ip_type_t split_ip_spec(runtime::lstr_t text, std::string& host, std::string& port);

// The same after an optional "tcp/" or "tcp://"; a square-bracketed host keeps its brackets.
// Any other protocol prefix raises spec_parse_error.
ip_type_t parse_tcp_addr(runtime::lstr_t text, std::string& host, std::string& port);

// "[proto/]host[:port][-interface]" or a local socket "unx/path" ("udx/", "ussl/" and the
// "://" forms likewise): the views point into `spec`. Without a prefix the protocol is "tcp".
// Raises network_exception for an unknown protocol, a missing ']' and an interface with tcp.
void parse_address_spec(runtime::lstr_t spec, runtime::lstr_t& protocol, runtime::lstr_t& host, runtime::lstr_t& port,
                        runtime::lstr_t& iface);

namespace detail::ip::detail {
// A port number (decimal, "0x" hexadecimal or leading-0 octal) or a name of the services
// database for `protocol`; the port in host byte order. Raises spec_parse_error.
std::uint16_t getservbyname_or_number(runtime::lstr_t service, const char* protocol);
}  // namespace detail::ip::detail

}  // namespace network

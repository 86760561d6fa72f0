// Host-and-port texts as users write them in switches, settings, proxies and URLs: a name, an
// IPv4 address, or an IPv6 literal in square brackets with an optional scope after '%' (an
// interface's number or name), then an optional port; a proxy's host may follow its scheme. What
// is none of these is refused where it is read, before any name is looked up.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.h"

namespace network {

struct host_port_t {
  // As written; an IPv6 literal with its brackets and its scope ("[fe80::1%eth0]"), also when
  // it was written without brackets.
  std::string host;
  // Of an IPv6 literal: the address alone ("fe80::1") and the scope as written ("eth0", "254",
  // or empty). Both are empty for a name or an IPv4 address.
  std::string address;
  std::string scope;
  // Decimal, 1 to 65535; empty when none was written.
  std::string port;
  // Of a proxy's host read by parse_proxy_host: its scheme and "://" as written ("socks5://"),
  // or empty.
  std::string scheme;

  bool ipv6() const { return !address.empty(); }

  // The host as the transfer library reads it in a URL or a proxy (RFC 6874): an IPv6 scope
  // after "%25", an interface name replaced by the interface's number. Raises
  // network_exception when the scope names no interface of this machine.
  std::string url_host() const;
};

// "host[:port]". Raises net_address_format_exception with the reason: "no host", "IPv6 closing
// bracket missed", "wrong characters after IPv6 address", "invalid IPv6 address", "invalid IPv6
// scope", "IPv6 address must be put in brackets", "invalid host name" or "invalid port number".
host_port_t parse_host_port(runtime::lstr_t text);

// A host without a port: the forms above, and an IPv6 literal without brackets too.
host_port_t parse_host(runtime::lstr_t text);

// A proxy's host as the transfer library takes it: a host as parse_host() reads it, after an
// optional scheme and "://". The scheme is one of "http", "https", "socks4", "socks4a", "socks5"
// and "socks5h", in any case; another raises net_address_format_exception with
// "unknown proxy scheme \"ftp\"". `host` holds the host alone, `scheme` the scheme.
host_port_t parse_proxy_host(runtime::lstr_t text);

// A port alone: a whole decimal number from 1 to 65535, else "invalid port number".
std::uint16_t parse_port(runtime::lstr_t text);

// `text`, a host and port or a URL ("scheme://" first), with the host of an IPv6 literal as
// url_host() writes it; any other text is returned as it is. Raises as url_host() does.
std::string url_form(const std::string& text);

}  // namespace network

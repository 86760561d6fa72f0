#include "network/ip/endpoint.h"

#include <asio/ip/address.hpp>
#include <asio/ip/icmp.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstring>
#include <type_traits>

#include "network/core/error.h"
#include "network/core/random.h"
#include "network/dns/inet.h"
#include "network/dns/lookup.h"
#include "network/exceptions/kinds.h"
#include "network/ip/address_match.h"
#include "network/ip/interfaces.h"
#include "network/ip/socket_text.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"

namespace network {

namespace {

namespace ns = exceptions_namespace;

// Any protocol other than udp is named "tcp"; the name picks the protocol for
// getservbyname_or_number.
template <class Endpoint>
const char* protocol_name() {
  return std::is_same_v<typename Endpoint::protocol_type, asio::ip::udp> ? "udp" : "tcp";
}

// A per-family failure of `resolve`: logged, not raised.
void log_family_failure(const std::string& host, const char* family, const std::exception& failure) {
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::msgclass::DEBUG3);
  if (code == 0) return;
  std::string message = "Unable to resolve " + host + " to " + family;
  exceptions::exception_push_because_and_reason(message, exceptions::impl::what(failure).c_str());
  exceptions::pretty_print(nullptr, 0, 0, code, message.c_str(), nullptr, &failure);
}

// Logs only when debug::TRANSPORT is set, to the transport debug subsystem at class ERROR.
void transport_trace(const char* format, ...) KST_PRINTF(1, 2);
void transport_trace(const char* format, ...) {
  if (!debug::TRANSPORT) return;
  if (const unsigned code =
          runtime::logging::is_logged(runtime::logging::SS_TRDEBUG, runtime::logging::msgclass::ERROR)) {
    va_list args;
    va_start(args, format);
    runtime::logging::impl::log(0, code, format, args);
    va_end(args);
  }
}

// Raises spec_parse_error with `format`, the host, the port and the failure's message, keeping
// a failure of the error framework as its reason.
[[noreturn]] void raise_unresolved(const char* format, const std::string& host, unsigned port,
                                   const std::exception& failure) {
  const std::string why = exceptions::impl::what(failure);
  if (const auto* shell = dynamic_cast<const exceptions::impl::exception::shell*>(&failure)) {
    ns::spec_parse_error::raise_because(*shell, format, host.c_str(), port, why.c_str());
  }
  ns::spec_parse_error::raise(format, host.c_str(), port, why.c_str());
}

// Wraps any resolve failure in spec_parse_error, then picks the result at index
// get_random_less_than(size). Repeated calls for a host with several addresses may therefore
// return different ones.
template <class Endpoint>
void make_endpoint(Endpoint& out, const std::string& host, std::uint16_t port, ip_type_t type) {
  std::vector<Endpoint> all;
  try {
    all = detail::ip::detail::resolve<Endpoint>(host, port, type);
  } catch (const std::exception& e) {
    raise_unresolved("unable to resolve %s:%u because of %s", host, port, e);
  }
  // With ip_any both families may fail quietly, leaving an empty list that only this check
  // catches.
  if (all.empty()) {
    ns::spec_parse_error::raise("unable to resolve %s:%u because of %s", host.c_str(), static_cast<unsigned>(port),
                                "empty response returned");
  }
  out = all[network::ip::get_random_less_than(static_cast<std::uint32_t>(all.size()))];
}

// The service, a name or a number, is turned into a port for this endpoint's protocol, and then
// the port overload runs.
template <class Endpoint>
void make_endpoint(Endpoint& out, const std::string& host, const std::string& service, ip_type_t type) {
  make_endpoint(out, host, detail::ip::detail::getservbyname_or_number(service, protocol_name<Endpoint>()), type);
}

void unable_to(const char* format, const std::string& why) {
  if (const unsigned code =
          runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::msgclass::DEBUG)) {
    runtime::logging::log(code, format, why.c_str());
  }
}

// Which picks the local or the remote endpoint, and a failed read gives "<not_connected>".
// Formatting runs first with lookup as asked; if a lookup was asked and failed, it runs once more
// without it. If every try throws, the last message is logged and "<bad_endpoint>" is returned.
template <class Which, class Socket, class Format>
std::string socket_endpoint_text(const Socket& socket, Format&& format, bool with_protocol, bool resolve,
                                 bool with_port) {
  std::error_code error;
  const auto endpoint =
      std::is_same_v<Which, detail::local_ep> ? socket.local_endpoint(error) : socket.remote_endpoint(error);
  if (error) {
    unable_to("Unable to retrieve endpoint because of %s", error.message());
    return "<not_connected>";
  }
  std::string why;
  // With resolve false the list is {false, false}, but the break stops the loop after the first
  // try.
  for (bool with_lookup : {resolve, false}) {
    try {
      return format(endpoint, with_protocol, with_lookup, with_port);
    } catch (const std::exception& e) {
      why = exceptions::impl::what(e);
    }
    if (!resolve) break;
  }
  unable_to("Unable to format endpoint because of %s", why);
  return "<bad_endpoint>";
}

}  // namespace

namespace ip {

std::string format_addr(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

std::string format_ep(const asio::ip::address& address, std::uint16_t port) {
  return format_addr(address) + ":" + std::to_string(port);
}

void make_ep(tcp_endpoint& out, const std::string& host, const std::uint16_t& port, ip_type_t type) {
  make_endpoint(out, host, port, type);
}
void make_ep(tcp_endpoint& out, const std::string& host, const std::string& service, ip_type_t type) {
  make_endpoint(out, host, service, type);
}
void make_ep(udp_endpoint& out, const std::string& host, const std::uint16_t& port, ip_type_t type) {
  make_endpoint(out, host, port, type);
}
void make_ep(udp_endpoint& out, const std::string& host, const std::string& service, ip_type_t type) {
  make_endpoint(out, host, service, type);
}
void make_ep(icmp_endpoint& out, const std::string& host, const std::uint16_t& port, ip_type_t type) {
  make_endpoint(out, host, port, type);
}

// When the wanted address is IPv6 with scope 0, only the 16 address bytes are compared, so fe80::1
// matches a candidate fe80::1 on any interface. Otherwise the scope is part of the comparison.
bool sockaddr_equal_to_address_t::operator()(const ifaddr_t& candidate) const {
  const asio::ip::address address = detail::ip::detail::sockaddr_to_asio_address(*candidate.addr.get());
  if (address.is_v6() && address_.is_v6() && address_.to_v6().scope_id() == 0) {
    return address.to_v6().to_bytes() == address_.to_v6().to_bytes();
  }
  return address == address_;
}

// Returns how many bytes to read: the fallback on an error or on zero, the count itself when below
// limit, and limit otherwise; a limit of 0 means no cap. With limit 4096, 100 gives 100 and 10000
// gives 4096.
unsigned available_input(std::size_t bytes, const std::error_code& error, unsigned fallback, unsigned limit) {
  if (error) {
    transport_trace("available_input: error '%s' (%d)", network::error(error).c_str(), error.value());
    return fallback;
  }
  if (bytes == 0) {
    transport_trace("available_input: %s", "zero bytes number");
    return fallback;
  }
  if (limit == 0 || bytes < limit) return static_cast<unsigned>(bytes);
  transport_trace("available_input: too big bytes number %lu", static_cast<unsigned long>(bytes));
  return limit;
}

}  // namespace ip

namespace detail {

std::string format_tcp_endpoint(const network::ip::tcp_endpoint& endpoint, bool with_protocol, bool resolve,
                                bool with_port) {
  std::string out;
  ip::detail::format_endpoint(out, endpoint.address(), endpoint.port(), "tcp", with_protocol, resolve, with_port);
  return out;
}

std::string format_udp_endpoint(const network::ip::udp_endpoint& endpoint, bool with_protocol, bool resolve,
                                bool with_port) {
  std::string out;
  ip::detail::format_endpoint(out, endpoint.address(), endpoint.port(), "udp", with_protocol, resolve, with_port);
  return out;
}

template <class Which>
std::string format_endpoint(const asio::ip::tcp::socket& socket, bool with_protocol, bool resolve, bool with_port) {
  return socket_endpoint_text<Which>(socket, format_tcp_endpoint, with_protocol, resolve, with_port);
}
template <class Which>
std::string format_endpoint(const asio::ip::udp::socket& socket, bool with_protocol, bool resolve, bool with_port) {
  return socket_endpoint_text<Which>(socket, format_udp_endpoint, with_protocol, resolve, with_port);
}
template std::string format_endpoint<local_ep>(const asio::ip::tcp::socket&, bool, bool, bool);
template std::string format_endpoint<remote_ep>(const asio::ip::tcp::socket&, bool, bool, bool);
template std::string format_endpoint<local_ep>(const asio::ip::udp::socket&, bool, bool, bool);
template std::string format_endpoint<remote_ep>(const asio::ip::udp::socket&, bool, bool, bool);

namespace ip::detail {

// Appends to out rather than replacing it. With resolve, dns::resolve_addr turns the address into
// a name, passing the scope id for IPv6. Without resolve, format_addr is used, so IPv6 is
// bracketed only in that case.
void format_endpoint(std::string& out, const asio::ip::address& address, std::uint16_t port, const char* protocol,
                     bool with_protocol, bool resolve, bool with_port) {
  out.reserve(out.size() + (resolve ? 1025 : 64));
  if (with_protocol) {
    out += protocol;
    out += "://";
  }
  if (resolve) {
    char name[1026];
    if (address.is_v4()) {
      in_addr a;
      // asio gives the address in host byte order, and in_addr needs network order.
      a.s_addr = htonl(address.to_v4().to_uint());
      out += dns::resolve_addr(a, name, sizeof name);
    } else {
      const asio::ip::address_v6 v6 = address.to_v6();
      in6_addr a;
      std::memcpy(&a, v6.to_bytes().data(), sizeof a);
      out += dns::resolve_addr(a, name, sizeof name, static_cast<int>(v6.scope_id()));
    }
  } else {
    out += network::ip::format_addr(address);
  }
  if (with_port) {
    out += ':';
    out += std::to_string(port);
  }
}

// Returns the literal address alone when host parses as one. IPv6 parsing is tried for ip_v6_only,
// or for a host that starts with '[' under ip_any; otherwise IPv4 parsing is tried. A family is
// looked up only when supported_families reports it, with IPv4 results ahead of IPv6. A family's
// failure is logged and skipped, unless it is the only family asked for, in which case it
// propagates.
template <class Endpoint>
std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, ip_type_t type) {
  if (host.empty()) {
    ns::spec_parse_error::raise("unable to resolve \"%s:%u\" because of %s", host.c_str(), static_cast<unsigned>(port),
                                "host name is empty");
  }
  asio::ip::address literal;
  if (type == ip_v6_only || (type == ip_any && host.front() == '[')) {
    if (string_to_asio_v6_address(host, literal)) return {Endpoint(literal, port)};
  } else if (string_to_asio_v4_address(host, literal)) {
    return {Endpoint(literal, port)};
  }
  std::vector<Endpoint> result;
  try {
    const supported_families_t families = supported_families();
    if (type != ip_v6_only) {
      // A bracketed host can only be IPv6, so the IPv4 lookup is skipped.
      if (families.ipv4 && host.front() != '[') {
        try {
          const dns::sh_in_addrs_t addresses = dns::resolve_name0(host.c_str());
          for (const in_addr& a : *addresses) result.emplace_back(in_addr_to_asio_address(a), port);
        } catch (const std::exception& e) {
          log_family_failure(host, "IPv4", e);
          if (type == ip_v4_only) throw;
        }
      }
      // ip_v4_only never reaches the IPv6 lookup.
      if (type == ip_v4_only) return result;
    }
    if (families.ipv6) {
      try {
        const dns::sh_ip6pps_t addresses = dns::resolve_name_ex0(host.c_str());
        for (const dns::ip6pp_t& a : *addresses) result.emplace_back(in_addr_to_asio_address(a.addr, a.scope), port);
      } catch (const std::exception& e) {
        log_family_failure(host, "IPv6", e);
        if (type == ip_v6_only) throw;
      }
    }
  } catch (const exceptions::impl::exception::shell&) {
    throw;
  } catch (const std::exception& e) {
    ns::spec_parse_error::raise("unable to resolve \"%s:%u\" because of %s", host.c_str(), static_cast<unsigned>(port),
                                e.what());
  }
  return result;
}

template <class Endpoint>
std::vector<Endpoint> resolve(const std::string& host, const std::string& service, ip_type_t type) {
  return resolve<Endpoint>(host, getservbyname_or_number(service, protocol_name<Endpoint>()), type);
}

// The service form has no ICMP instantiation, so ICMP endpoints are resolved by port only.
template std::vector<network::ip::tcp_endpoint> resolve(const std::string&, std::uint16_t, ip_type_t);
template std::vector<network::ip::udp_endpoint> resolve(const std::string&, std::uint16_t, ip_type_t);
template std::vector<network::ip::icmp_endpoint> resolve(const std::string&, std::uint16_t, ip_type_t);
template std::vector<network::ip::tcp_endpoint> resolve(const std::string&, const std::string&, ip_type_t);
template std::vector<network::ip::udp_endpoint> resolve(const std::string&, const std::string&, ip_type_t);

// ntohl is needed because address_v4 takes host byte order.
asio::ip::address in_addr_to_asio_address(const in_addr& address) {
  return asio::ip::address_v4(ntohl(address.s_addr));
}

asio::ip::address in_addr_to_asio_address(const in6_addr& address, int scope) {
  asio::ip::address_v6::bytes_type bytes;
  // The 16 bytes are copied as they are, already in network order.
  std::memcpy(bytes.data(), &address, bytes.size());
  return asio::ip::address_v6(bytes, static_cast<asio::ip::scope_id_type>(scope));
}

// Returns false and leaves out untouched when dinet_aton rejects the text.
bool string_to_asio_v4_address(const std::string& text, asio::ip::address& out) {
  in_addr a;
  if (!dns::dinet_aton(text.c_str(), a)) return false;
  out = in_addr_to_asio_address(a);
  return true;
}

bool string_to_asio_v6_address(const std::string& text, asio::ip::address& out) {
  in6_addr a;
  int scope = 0;
  if (!dns::dinet6_aton(text.c_str(), a, &scope)) return false;
  out = in_addr_to_asio_address(a, scope);
  return true;
}

// Handles only AF_INET and AF_INET6; any other family raises BUG_exception.
asio::ip::address sockaddr_to_asio_address(const sockaddr& address) {
  if (address.sa_family == AF_INET)
    return in_addr_to_asio_address(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return in_addr_to_asio_address(in6.sin6_addr, static_cast<int>(in6.sin6_scope_id));
  }
  ns::BUG_exception::raise("unable to compose IP address because of unsupported proto family <%d>",
                           static_cast<int>(address.sa_family));
}

}  // namespace ip::detail
}  // namespace detail

}  // namespace network

/*
 * Parses textual specifications of servers, datagram servers and clients into endpoint
 * descriptors. A server spec is a comma-separated list of name(value) clauses whose first clause
 * names the protocol family. server_from checks that family, rejects repeated properties, feeds
 * each property to a preparsed_server, and builds a tcp_server_descriptor with optional discovery.
 * Datagram and client specs take a protocol prefix ending in "/" or "://", and missing hosts and
 * ports are filled from defaults on port 2193 before resolution. Malformed input raises
 * spec_parse_error, and unsupported forms raise BUG_exception.
 */
#include "network/spec/server_spec.h"

#include <set>

#include "core/number.h"
#include "network/dns/lookup.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "runtime/exceptions/exception.h"

namespace network {

namespace {

namespace ns = exceptions_namespace;
using runtime::lstr_t;

// The port used when a spec gives none; the fallback texts in endpoints_with_defaults use the same
// number.
constexpr std::uint16_t k_default_port = 2193;
// The default server name, which is also the default service in SRV lookups.
constexpr const char* k_default_name = "kstcs";

// Strips spaces only, not tabs, from both ends.
std::string trimmed(const std::string& text) {
  lstr_t view(text);
  lstr_t::drop(view, ' ');
  lstr_t::r_drop(view, ' ');
  return view.to_string();
}

// The properties of a server specification as they are read.
struct preparsed_server {
  std::optional<std::string> multicast_group;
  std::string address;
  std::string name = k_default_name;
  std::uint16_t port = k_default_port;
  bool ipv6 = false;
  bool discovery = false;
  bool multicast = false;

  // Applies one property. A bracketed ip value such as "[::1]" sets ipv6 and is stored without the
  // brackets; any other value is stored as given, and an unknown property name raises.
  void apply(const std::string& property, const std::string& value) {
    if (property == "ip") {
      if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        ipv6 = true;
        address = value.substr(1, value.size() - 2);
      } else {
        address = value;
      }
    } else if (property == "port") {
      bool too_big = false;
      // too_big flags a value above 65535, such as "70000", which then raises a parse error.
      port = static_cast<std::uint16_t>(detail::bounded_number(value, 0, 65535, too_big));
      if (too_big) ns::spec_parse_error::raise("invalid port \"%s\" because of number is too big", value.c_str());
    } else if (property == "name") {
      // An empty name keeps the default.
      if (!value.empty()) name = value;
    } else if (property == "discovery" || property == "multicast") {
      (property == "discovery" ? discovery : multicast) =
          detail::ip::detail::make_bool(property.c_str(), value.c_str());
    } else if (property == "multicast-group") {
      // This reads ipv6, so it relies on ip having been applied earlier; server_from guarantees
      // that by requiring "ip" as the first property.
      multicast_group = detail::ip::detail::preparse_discovery_addr(ipv6, value);
    } else {
      ns::spec_parse_error::raise("unknown property %s in server spec", property.c_str());
    }
  }

  // The endpoint of an address text on this server's port: the any-address for an empty text.
  template <class Endpoint>
  Endpoint get_local_endpoint(const std::string& text) const {
    try {
      // An empty text gives the any-address of the chosen family on the server port.
      if (text.empty()) return Endpoint(ipv6 ? Endpoint().protocol().v6() : Endpoint().protocol().v4(), port);
      if (!ipv6) {
        in_addr a = dns::dinet_aton(text.c_str());
        return Endpoint(detail::ip::detail::in_addr_to_asio_address(a), port);
      }
      // For IPv6, a "%n" suffix gives a numeric scope, so "fe80::1%3" uses scope 3 with address
      // "fe80::1"; a bare trailing "%" leaves scope 0.
      const std::size_t percent = text.find('%');
      std::uint64_t scope = 0;
      if (percent != std::string::npos && percent + 1 < text.size()) {
        const std::string scope_text = text.substr(percent + 1);
        bool too_big = false;
        try {
          scope = detail::bounded_number(scope_text, 0, 0xFFFFFFFFu, too_big);
        } catch (const ns::number_format_exception::shell& e) {
          ns::network_exception::raise_because(e, "scope id \"%s\" is invalid", scope_text.c_str());
        }
        if (too_big) ns::network_exception::raise("scope id \"%s\" is invalid", scope_text.c_str());
      }
      const in6_addr a = dns::dinet6_aton_ex(text.substr(0, percent).c_str(), nullptr);
      return Endpoint(detail::ip::detail::in_addr_to_asio_address(a, static_cast<int>(scope)), port);
    } catch (const exceptions::impl::exception::shell&) {
      throw;
    } catch (const std::runtime_error& e) {
      ns::spec_parse_error::raise("unable to parse %s because of %s", text.c_str(), e.what());
    }
  }

  tcp_server_descriptor descriptor() const {
    tcp_server_descriptor server;
    server.name = name;
    server.endpoint = get_local_endpoint<asio::ip::tcp::endpoint>(address);
    if (!discovery) return server;
    udp_discovery_descriptor& d = server.discovery.emplace();
    d.endpoint = get_local_endpoint<asio::ip::udp::endpoint>(address);
    if (multicast) {
      const bool given = multicast_group.has_value() && !multicast_group->empty();
      d.multicast = get_local_endpoint<asio::ip::udp::endpoint>(given  ? *multicast_group
                                                                : ipv6 ? "ff18::231.0.0.1"
                                                                       : "231.0.0.1");
    }
    return server;
  }
};

// The first property must be "ip", and "dns" is reported as unsupported. A repeated name, such as
// two port clauses, raises before its second value is applied.
server_spec_t server_from(const std::vector<std::pair<std::string, std::string>>& properties) {
  const std::string& family = properties.front().first;
  if (family == "dns") ns::BUG_exception::raise("server spec is not supported");
  if (family != "ip") ns::spec_parse_error::raise("unknown protocol family name %s", family.c_str());
  preparsed_server record;
  std::set<std::string> seen;
  for (const auto& [name, value] : properties) {
    if (!seen.insert(name).second) ns::spec_parse_error::raise("property %s repeated in server spec", name.c_str());
    record.apply(name, value);
  }
  return server_spec_t(std::in_place_index<1>, record.descriptor());
}

// The protocol before the first "/" ("://" counts as "/") and the rest after it; without "/"
// the protocol is empty and the rest is the whole text.
bool split_protocol(const std::string& text, std::string& protocol, std::string& rest) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    protocol.clear();
    rest = text;
    return false;
  }
  protocol = text.substr(0, slash);
  if (!protocol.empty() && protocol.back() == ':' && slash + 1 < text.size() && text[slash + 1] == '/') {
    protocol.pop_back();
    rest = text.substr(slash + 2);
  } else {
    rest = text.substr(slash + 1);
  }
  return true;
}

// Every endpoint of an address text, what it leaves out taken from the default.
template <class Endpoint>
std::vector<Endpoint> endpoints_with_defaults(const std::string& text) {
  const bool stream = std::is_same_v<Endpoint, asio::ip::tcp::endpoint>;
  // A leading "[" marks the text as IPv6 and selects the IPv6 fallback.
  const bool v6 = !text.empty() && text.front() == '[';
  const char* fallback =
      stream ? (v6 ? "[::1]:2193" : "127.0.0.1:2193") : (v6 ? "[ff18::231.0.0.1]:2193" : "231.0.0.1:2193");
  std::string host, port, default_host, default_port;
  // Whichever of host and port the given text leaves empty is taken from the split fallback; the
  // type found in the given text, not in the fallback, steers resolve.
  const ip_type_t type = split_ip_spec(text, host, port);
  split_ip_spec(fallback, default_host, default_port);
  if (host.empty()) host = default_host;
  if (port.empty()) port = default_port;
  return detail::ip::detail::resolve<Endpoint>(host, port, type);
}

asio::ip::udp::endpoint first_datagram_endpoint(const std::string& text) {
  const auto all = endpoints_with_defaults<asio::ip::udp::endpoint>(text);
  // An empty resolution raises; otherwise only the first endpoint is kept.
  if (all.empty()) ns::spec_parse_error::raise("unable to resolve %s because of empty response returned", text.c_str());
  return all.front();
}

}  // namespace

namespace detail::ip {

namespace detail {

std::string preparse_discovery_addr(bool ipv6, const std::string& value) {
  // With IPv4, or with an empty value, the text passes through unchanged; with IPv6 it must be
  // bracketed, so "[ff02::1]" yields "ff02::1".
  if (!ipv6 || value.empty()) return value;
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
    ns::spec_parse_error::raise("discovery property specify ipv4 address, and ip property has ipv6 address");
  }
  return value.substr(1, value.size() - 2);
}

bool make_bool(const char* name, const char* value) {
  const lstr_t text(value);
  // The comparison ignores case, so "YES" is true and "No" is false.
  if (text.ic_eq("yes")) return true;
  if (text.ic_eq("no")) return false;
  ns::spec_parse_error::raise("attribute \"%s\" value \"%.*s\" invalid, 'yes' or 'no' expected", name,
                              static_cast<int>(text.length), text.data);
}

}  // namespace detail

namespace srv::traits {

// Splits "service@domain", replacing an empty service with the default name, and queries the SRV
// record "_service._tcp.domain". Without "@", the whole text is the service and the domain is
// empty. Each target is resolved with the stream defaults, and the endpoints are joined in target
// order.
std::vector<asio::ip::tcp::endpoint> parse_client_stream_spec(const std::string& text) {
  const std::size_t at = text.find('@');
  std::string service = text.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : text.substr(at + 1);
  if (service.empty()) service = k_default_name;
  std::vector<std::string> targets;
  dns::resolve_srv_record(("_" + service + "._tcp." + domain).c_str(), targets);
  std::vector<asio::ip::tcp::endpoint> all;
  for (const std::string& target : targets) {
    for (const auto& e : endpoints_with_defaults<asio::ip::tcp::endpoint>(target)) all.push_back(e);
  }
  return all;
}

}  // namespace srv::traits
}  // namespace detail::ip

server_spec_t parse_server_spec(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> clauses;
  // An empty text or a trailing comma adds an empty clause, which then fails the brace check
  // below.
  lstr_t(text).split(clauses, ',', false);
  if (clauses.empty() || (!text.empty() && text.back() == ',')) clauses.emplace_back();
  for (const std::string& clause : clauses) {
    const std::size_t open = clause.find('(');
    const std::size_t close = open == std::string::npos ? std::string::npos : clause.find(')', open);
    // Each clause needs a "(" and a later ")", and text after the ")" is ignored; name and value
    // are trimmed, so " port ( 2193 ) " gives ("port", "2193").
    if (close == std::string::npos) {
      ns::spec_parse_error::raise("there is no opening or closing brace in clause '%s'", clause.c_str());
    }
    properties.emplace_back(trimmed(clause.substr(0, open)), trimmed(clause.substr(open + 1, close - open - 1)));
  }
  return server_from(properties);
}

server_spec_t parse_server_spec(const std::vector<std::pair<std::string, std::string>>& properties) {
  if (properties.empty()) ns::spec_parse_error::raise("empty server spec");
  auto ordered = properties;
  // An ip entry is swapped to the front so the family check in server_from sees it; the entry it
  // displaces moves to ip's old place.
  for (auto& property : ordered) {
    if (property.first == "ip") std::swap(property, ordered.front());
  }
  return server_from(ordered);
}

dg_server_spec_t parse_dg_server_spec(const std::string& text) {
  std::string protocol, rest;
  // With no protocol, the text is taken as udp; tcp, srv and unknown names raise.
  if (split_protocol(text, protocol, rest)) {
    if (protocol == "tcp") ns::spec_parse_error::raise("stream protocol %s in datagram server spec", protocol.c_str());
    if (protocol == "srv") ns::BUG_exception::raise("server spec is not supported");
    if (protocol != "udp") ns::spec_parse_error::raise("unknown protocol name %s", protocol.c_str());
  }
  // A dash separates two addresses, "group-local", the multicast group first and the local address
  // second; text after a second dash is dropped.
  const std::size_t dash = rest.find('-');
  const std::string first = rest.substr(0, dash);
  std::string second;
  if (dash != std::string::npos) second = rest.substr(dash + 1, rest.find('-', dash + 1) - dash - 1);
  udp_discovery_descriptor d;
  if (second.empty()) {
    const auto endpoint = first_datagram_endpoint(first);
    // A single multicast address becomes the group, and the local endpoint keeps its
    // default-constructed address but takes the group's port.
    if (endpoint.address().is_multicast()) {
      d.multicast = endpoint;
      d.endpoint.port(endpoint.port());
    } else {
      d.endpoint = endpoint;
    }
  } else {
    d.multicast = first_datagram_endpoint(first);
    d.endpoint = first_datagram_endpoint(second);
    // The local endpoint always uses the group's port, whatever port the second address gave.
    d.endpoint.port(d.multicast->port());
  }
  return dg_server_spec_t(std::in_place_index<1>, d);
}

// Alternative 1 of each result holds a stream endpoint and alternative 3 a datagram one. An empty
// text first tries the SRV record for the default name and, if that throws, falls back to the
// local default target below.
std::vector<client_endpoint_t> parse_client_spec(const std::string& text) {
  std::vector<client_endpoint_t> all;
  const auto streams = [&all](const std::vector<asio::ip::tcp::endpoint>& endpoints) {
    for (const auto& e : endpoints) all.emplace_back(std::in_place_index<1>, e);
    // Returns a copy of all once the endpoints have been appended.
    return all;
  };
  if (text.empty()) {
    try {
      return streams(detail::ip::srv::traits::parse_client_stream_spec(text));
    } catch (const std::exception&) {
      // No record for the default name: the default target below.
    }
  }
  std::string protocol, rest;
  if (!split_protocol(text, protocol, rest)) return streams(endpoints_with_defaults<asio::ip::tcp::endpoint>(text));
  // ssl is resolved the same way as tcp here, and a text without a protocol is also taken as a
  // stream address.
  if (protocol == "tcp" || protocol == "ssl") return streams(endpoints_with_defaults<asio::ip::tcp::endpoint>(rest));
  if (protocol == "srv") return streams(detail::ip::srv::traits::parse_client_stream_spec(rest));
  if (protocol != "udp") ns::spec_parse_error::raise("unknown protocol name %s", protocol.c_str());
  // For udp, a missing host falls back to the multicast default.
  for (const auto& e : endpoints_with_defaults<asio::ip::udp::endpoint>(rest))
    all.emplace_back(std::in_place_index<3>, e);
  return all;
}

}  // namespace network

/*
 * Cuts address specifications into their parts and turns a service into a port number.
 * split_ip_spec and parse_tcp_addr give host and port strings and which IP family a bracket asks
 * for. parse_address_spec gives views into the spec for protocol, host, port and interface, local
 * socket paths included. getservbyname_or_number reads a port number, or looks a name up in the
 * services database.
 */
#include "network/address/spec.h"

#include <netdb.h>
#include <netinet/in.h>

#include "core/number.h"
#include "network/exceptions/kinds.h"
#include "network/spec/cons.h"
#include "runtime/text/format.h"

namespace network {

namespace {

using runtime::lstr_t;

// The view after its first n bytes.
lstr_t after(const lstr_t& text, std::uint32_t n) { return lstr_t(text.data + n, text.length - n); }

}  // namespace

ip_type_t split_ip_spec(lstr_t text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  // Empty text gives ip_any with empty host and port.
  if (text.length == 0) return ip_any;
  const char open = text.data[0];
  if (open != '[' && open != '(') {
    // Without brackets, host is everything before the first ':' and port everything after it, as
    // in "example:80"; with no ':' the port stays empty.
    lstr_t rest = text;
    host = rest.word(':', false).to_string();
    port = rest.to_string();
    return ip_any;
  }
  // '[' asks for IPv6 only and '(' for IPv4 only; "[::1]:80" gives host "::1", port "80" and
  // ip_v6_only.
  const char close = open == '[' ? ']' : ')';
  const std::uint32_t end = text.find(close);
  if (end == 0xFFFFFFFFu) {
    exceptions_namespace::spec_parse_error::raise("invalid ip address \"%.*s\" because of no finish bracket ",
                                                  static_cast<int>(text.length), text.data);
  }
  host.assign(text.data + 1, end - 1);
  const lstr_t rest = after(text, end + 1);
  if (rest.length != 0) {
    if (rest.data[0] != ':') {
      exceptions_namespace::spec_parse_error::raise(
          "invalid IP address \"%.*s\" because of expecting ':' instead of '%c' just after '%c'",
          static_cast<int>(host.size()), host.data(), rest.data[0], close);
    }
    port = after(rest, 1).to_string();
  }
  return open == '[' ? ip_v6_only : ip_v4_only;
}

ip_type_t parse_tcp_addr(lstr_t text, std::string& host, std::string& port) {
  // A tcp prefix is dropped, url form first; without one, a '/' means another protocol and raises.
  if (text.starts(cons::lstr_tcpu)) {
    text = after(text, cons::lstr_tcpu.length);
  } else if (text.starts(cons::lstr_tcp)) {
    text = after(text, cons::lstr_tcp.length);
  } else if (text.contain('/')) {
    exceptions_namespace::spec_parse_error::raise("address \"%.*s\" contains unknown protocol",
                                                  static_cast<int>(text.length), text.data);
  }
  const ip_type_t type = split_ip_spec(text, host, port);
  // IPv6 hosts come back bracketed; IPv4 and unmarked hosts come back bare.
  if (type == ip_v6_only) host = "[" + host + "]";
  return type;
}

void parse_address_spec(lstr_t spec, lstr_t& protocol, lstr_t& host, lstr_t& port, lstr_t& iface) {
  // Protocol is the first three bytes, or fewer for a shorter spec. The skips of 6 and 4 bytes
  // below assume the url and plain prefixes have those lengths.
  protocol = lstr_t(spec.data, spec.length < 3 ? spec.length : 3);
  host = port = iface = lstr_t();
  lstr_t rest;
  if (spec.starts(cons::lstr_tcpu) || spec.starts(cons::lstr_udpu) || spec.starts(cons::lstr_sslu)) {
    rest = after(spec, 6);
  } else if (spec.starts(cons::lstr_tcp) || spec.starts(cons::lstr_udp) || spec.starts(cons::lstr_ssl)) {
    rest = after(spec, 4);
  } else {
    // The local socket forms: the path is all that follows the prefix.
    for (const lstr_t* prefix : {&cons::lstr_unxu, &cons::lstr_udxu, &cons::lstr_unxussl, &cons::lstr_unx,
                                 &cons::lstr_udx, &cons::lstr_unxssl}) {
      if (spec.starts(*prefix)) {
        // Local socket forms return the path as host and leave port and iface empty; the ssl ones
        // widen protocol to four bytes.
        if (prefix == &cons::lstr_unxussl || prefix == &cons::lstr_unxssl) protocol = lstr_t(spec.data, 4);
        host = after(spec, prefix->length);
        return;
      }
    }
    if (spec.contain('/')) {
      exceptions_namespace::network_exception::raise("unknown protocol in specification \"%.*s\"",
                                                     static_cast<int>(spec.length), spec.data);
    }
    protocol = lstr_t("tcp");
    rest = spec;
  }
  if (rest.length != 0 && rest.data[0] == '[') {
    const std::uint32_t end = rest.find(']');
    if (end == 0xFFFFFFFFu) {
      exceptions_namespace::network_exception::raise("missed closing bracket in spec \"%.*s\"",
                                                     static_cast<int>(spec.length), spec.data);
    }
    // A bracketed host keeps its brackets; the one byte after ']' is skipped as the port
    // separator.
    host = lstr_t(rest.data, end + 1);
    rest = after(rest, end + 1);
    if (rest.length != 0) rest = after(rest, 1);
  } else {
    host = rest.word(':', false);
  }
  // Port runs to the first '-' and iface is the rest: "[::1]:53-eth0" gives "[::1]", "53" and
  // "eth0".
  port = rest.word('-', false);
  iface = rest;
  // An interface is refused for tcp, and also for specs with no prefix, since those became tcp.
  if (iface.length != 0 && protocol.eq("tcp")) {
    exceptions_namespace::network_exception::raise("iface for tcp proto in spec \"%.*s\"",
                                                   static_cast<int>(spec.length), spec.data);
  }
}

namespace detail::ip::detail {

std::uint16_t getservbyname_or_number(lstr_t service, const char* protocol) {
  try {
    bool too_big = false;
    // A numeric service above 65535 raises; one that is not a number is looked up by name instead.
    const std::uint64_t number = network::detail::bounded_number(service, 0, 65535, too_big);
    if (too_big) {
      exceptions_namespace::spec_parse_error::raise("unable to decode service number \"%.*s\" because of %s",
                                                    static_cast<int>(service.length), service.data,
                                                    "number is too big");
    }
    return static_cast<std::uint16_t>(number);
  } catch (const exceptions_namespace::number_format_exception::shell& not_a_number) {
    const std::string name = service.to_string();
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
    // The reentrant lookup fills a local buffer; s_port is in network byte order, hence ntohs.
    if (::getservbyname_r(name.c_str(), protocol, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      return ntohs(static_cast<std::uint16_t>(found->s_port));
    }
    // The error is saved before the raise, so the message carries the lookup's error.
    const runtime::error_saver_t saved;
    exceptions_namespace::spec_parse_error::raise_because(
        not_a_number, "unable to resolve service name \"%.*s\" because of %s", static_cast<int>(service.length),
        service.data, get_last_error(saved).c_str());
  }
}

}  // namespace detail::ip::detail

}  // namespace network

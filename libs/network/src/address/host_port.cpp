#include "network/address/host_port.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/number.h"
#include "network/exceptions/kinds.h"

namespace network {

namespace {

using runtime::lstr_t;

constexpr std::uint32_t k_none = 0xFFFFFFFFu;

// The schemes the transfer library takes for a proxy (it compares them without regard to case).
constexpr const char* k_proxy_schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

[[noreturn]] void refuse(const char* reason) {
  exceptions_namespace::net_address_format_exception::raise("%s", reason);
}

lstr_t part(lstr_t text, std::uint32_t from, std::uint32_t to) { return lstr_t(text.data + from, to - from); }
lstr_t rest(lstr_t text, std::uint32_t from) { return part(text, from, text.length); }

bool digits(lstr_t text) {
  if (text.length == 0) return false;
  for (std::uint32_t i = 0; i < text.length; ++i)
    if (text.data[i] < '0' || text.data[i] > '9') return false;
  return true;
}

// Digits alone (no sign, no blank, no other base) making a number from 0 to `max`.
bool decimal(lstr_t text, std::uint64_t max, std::uint64_t& value) {
  if (!digits(text)) return false;
  bool too_big = false;
  value = detail::bounded_number(text, 10, max, too_big);
  return !too_big;
}

// What a URL may hold as a zone without escapes (RFC 6874's unreserved characters), which
// covers the names interfaces are given.
bool zone_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A number up to 2^32 - 1, or an interface name of at most IF_NAMESIZE - 1 characters.
bool valid_scope(lstr_t scope) {
  std::uint64_t number = 0;
  if (digits(scope)) return decimal(scope, 0xFFFFFFFFu, number);
  if (scope.length == 0 || scope.length >= IF_NAMESIZE) return false;
  for (std::uint32_t i = 0; i < scope.length; ++i)
    if (!zone_character(scope.data[i])) return false;
  return true;
}

// Why "address[%scope]", without brackets, is no IPv6 literal; null when it is one, and `out`
// holds it.
const char* read_ipv6(lstr_t text, host_port_t& out) {
  const std::uint32_t percent = text.find('%');
  const lstr_t address = percent == k_none ? text : part(text, 0, percent);
  char buffer[INET6_ADDRSTRLEN];
  in6_addr parsed;
  if (address.length == 0 || address.length >= sizeof buffer) return "invalid IPv6 address";
  std::memcpy(buffer, address.data, address.length);
  buffer[address.length] = '\0';
  if (::inet_pton(AF_INET6, buffer, &parsed) != 1) return "invalid IPv6 address";
  if (percent != k_none && !valid_scope(rest(text, percent + 1))) return "invalid IPv6 scope";
  out.address = address.to_string();
  out.scope = percent == k_none ? std::string() : rest(text, percent + 1).to_string();
  out.host = "[" + text.to_string() + "]";
  return nullptr;
}

void read_literal(lstr_t text, host_port_t& out) {
  if (const char* reason = read_ipv6(text, out)) refuse(reason);
}

// A name or an IPv4 address: anything that holds no blank and no control character.
void read_name(lstr_t text, host_port_t& out) {
  if (text.length == 0) refuse("no host");
  for (std::uint32_t i = 0; i < text.length; ++i) {
    const auto c = static_cast<unsigned char>(text.data[i]);
    if (c <= ' ' || c == 0x7F) refuse("invalid host name");
  }
  out.host = text.to_string();
}

// "[literal]" and what follows its closing bracket.
lstr_t read_bracketed(lstr_t text, host_port_t& out) {
  const std::uint32_t close = text.find(']');
  if (close == k_none) refuse("IPv6 closing bracket missed");
  read_literal(part(text, 1, close), out);
  return rest(text, close + 1);
}

}  // namespace

std::string host_port_t::url_host() const {
  if (scope.empty()) return host;
  std::string number = scope;
  if (!digits(lstr_t(scope))) {
    const unsigned index = ::if_nametoindex(scope.c_str());
    if (index == 0) {
      exceptions_namespace::network_exception::raise("no network interface is named \"%s\" (the scope of %s)",
                                                     scope.c_str(), host.c_str());
    }
    number = std::to_string(index);
  }
  return "[" + address + "%25" + number + "]";
}

host_port_t parse_host_port(lstr_t text) {
  host_port_t out;
  if (text.length != 0 && text.data[0] == '[') {
    const lstr_t after = read_bracketed(text, out);
    if (after.length == 0) return out;
    if (after.data[0] != ':') refuse("wrong characters after IPv6 address");
    parse_port(rest(after, 1));
    out.port = rest(after, 1).to_string();
    return out;
  }
  const std::uint32_t colon = text.find(':');
  // A host and its port hold one colon between them; more make an IPv6 address, which only
  // brackets can part from a port.
  host_port_t literal;
  if (colon != k_none && rest(text, colon + 1).contain(':') && read_ipv6(text, literal) == nullptr)
    refuse("IPv6 address must be put in brackets");
  read_name(colon == k_none ? text : part(text, 0, colon), out);
  if (colon != k_none) {
    parse_port(rest(text, colon + 1));
    out.port = rest(text, colon + 1).to_string();
  }
  return out;
}

host_port_t parse_host(lstr_t text) {
  host_port_t out;
  if (text.length != 0 && text.data[0] == '[') {
    if (read_bracketed(text, out).length != 0) refuse("wrong characters after IPv6 address");
  } else if (text.contain(':')) {
    read_literal(text, out);
  } else {
    read_name(text, out);
  }
  return out;
}

host_port_t parse_proxy_host(lstr_t text) {
  const std::uint32_t delimiter = text.find_word("://");
  if (delimiter == k_none) return parse_host(text);
  const lstr_t scheme = part(text, 0, delimiter);
  if (std::none_of(std::begin(k_proxy_schemes), std::end(k_proxy_schemes),
                   [&scheme](const char* known) { return scheme.ic_eq(known); })) {
    exceptions_namespace::net_address_format_exception::raise("unknown proxy scheme \"%.*s\"",
                                                              static_cast<int>(scheme.length), scheme.data);
  }
  host_port_t out = parse_host(rest(text, delimiter + 3));
  out.scheme = part(text, 0, delimiter + 3).to_string();
  return out;
}

std::uint16_t parse_port(lstr_t text) {
  std::uint64_t value = 0;
  if (!decimal(text, 65535, value) || value == 0) refuse("invalid port number");
  return static_cast<std::uint16_t>(value);
}

std::string url_form(const std::string& text) {
  const std::size_t delimiter = text.find("://");
  const std::size_t start = delimiter == std::string::npos ? 0 : delimiter + 3;
  if (text.compare(start, 1, "[") != 0) return text;
  const std::size_t close = text.find(']', start);
  if (close == std::string::npos) return text;
  host_port_t literal;
  try {
    literal = parse_host(lstr_t(text.data() + start, static_cast<std::uint32_t>(close + 1 - start)));
  } catch (const exceptions_namespace::net_address_format_exception::shell&) {
    return text;
  }
  return text.substr(0, start) + literal.url_host() + text.substr(close + 1);
}

}  // namespace network

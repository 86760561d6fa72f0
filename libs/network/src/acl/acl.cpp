/*
 * Parses IPv4 and IPv6 networks from text, tests whether one network holds another, and decides
 * for an access list whether an address is permitted. Both network constructors split the text at
 * '/' through network_text_t, then read their own address form and check the length against 32 or
 * 128. permit runs decide over the allow and deny lists of the address's family. parse_acl fills
 * an acl_t from "Priority"/"Allow"/"Deny" text, and dump and store_xml write it out again.
 */
#include "network/acl/acl.h"

#include <cstring>
#include <utility>

#include "core/number.h"
#include "network/dns/inet.h"
#include "network/exceptions/kinds.h"
#include "network/spec/cons.h"
#include "runtime/text/format.h"

namespace network {

namespace {

namespace ns = exceptions_namespace;
using runtime::lstr_t;

constexpr std::uint32_t npos = 0xFFFFFFFFu;

lstr_t after(const lstr_t& text, std::uint32_t n) { return lstr_t(text.data + n, text.length - n); }

// A decimal octet, 0..255.
bool octet(const lstr_t& word, std::uint32_t& value) {
  // A non-number, which makes the call throw, and a value above 255, which sets too_big, both give
  // false.
  bool too_big = false;
  try {
    value = static_cast<std::uint32_t>(detail::bounded_number(word, 10, 255, too_big));
  } catch (const ns::number_format_exception::shell&) {
    return false;
  }
  return !too_big;
}

// What the network constructors share: the text cut into address and length, the length read.
struct network_text_t {
  // address is the text before the first '/', or all of it when there is none; length_text is what
  // follows the '/'.
  lstr_t whole, address, length_text;
  bool has_length = false;
  std::uint64_t length = 0;
  // Set when the prefix overflows 64 bits; check_length then refuses it and shows length_text
  // rather than length.
  bool length_too_big = false;

  network_text_t(const lstr_t& text, std::uint8_t default_length, bool quiet) : whole(text), address(text) {
    const std::uint32_t slash = text.find('/');
    length = default_length;
    if (slash == npos) return;
    has_length = true;
    address = lstr_t(text.data, slash);
    length_text = after(text, slash + 1);
    try {
      // The widest bound takes any digit string, so the family limit and its range message come
      // later, from check_length.
      length = detail::bounded_number(length_text, 10, ~std::uint64_t{0}, length_too_big);
    } catch (const ns::number_format_exception::shell& e) {
      if (quiet) throw NPE_PREFIX_NOT_NUMBER;
      ns::ip_network_format_exception::raise_because(
          e, "invalid prefix length \"%.*s\" in IP network \"%.*s\" because of %s",
          static_cast<int>(length_text.length), length_text.data, static_cast<int>(text.length), text.data, e.what());
    }
  }

  // Refuses a length above `limit`, however large it is.
  void check_length(unsigned limit, bool quiet, network_parse_errors_t quiet_error) const {
    if (!length_too_big && length <= limit) return;
    if (quiet) throw quiet_error;
    const std::string shown = length_too_big ? length_text.to_string() : std::to_string(length);
    ns::ip_network_format_exception::raise("invalid prefix length \"%s\" because of it must be in range 0..%u",
                                           shown.c_str(), limit);
  }
};

// For a length already stored in a network (check_len); it never returns, and either throws
// quiet_error or raises.
[[noreturn]] void length_out_of_range(unsigned length, unsigned limit, bool quiet, network_parse_errors_t quiet_error) {
  if (quiet) throw quiet_error;
  ns::ip_network_format_exception::raise("invalid prefix length \"%d\" because of it must be in range 0..%u",
                                         static_cast<int>(length), limit);
}

// Strips a "tcp/"-like prefix (the "://" form whole); false when none of `prefixes` starts it.
bool strip_prefix(lstr_t& text, std::initializer_list<std::pair<const lstr_t*, const lstr_t*>> prefixes) {
  // Pairs are tried in order, the url form of each before its plain form; the first match is cut
  // off.
  for (const auto& [plain, url] : prefixes) {
    if (text.starts(*url)) {
      text = after(text, url->length);
      return true;
    }
    if (text.starts(*plain)) {
      text = after(text, plain->length);
      return true;
    }
  }
  return false;
}

template <class List, class Network>
bool listed(const List& list, const Network& network) {
  // True at the first entry that contains network; an empty list gives false.
  for (const auto& entry : list) {
    if (entry.contains(network)) return true;
  }
  return false;
}

template <class Network, class List>
bool decide(bool enabled, bool deny_priority, const List& allowed, const List& denied, const Network& network) {
  if (!enabled) return true;
  // Deny priority: the address must be in allowed and not in denied, so an empty allowed list
  // refuses every address.
  if (deny_priority) return !listed(denied, network) && listed(allowed, network);
  // Allow priority: being in allowed beats denied, and an address in neither list is permitted, so
  // an empty denied list permits all.
  return listed(allowed, network) || !listed(denied, network);
}

}  // namespace

namespace acl_parse {

// Text of digits alone, or text starting with "0x", is first read whole by toul(0) and cast to 32
// bits; if that throws, the dotted form is tried.
bool inet_from_asc(lstr_t text, std::uint32_t& address) {
  bool digits = true;
  for (std::uint32_t i = 0; i < text.length; ++i) digits = digits && text.data[i] >= '0' && text.data[i] <= '9';
  if (digits || text.starts("0x")) {
    try {
      address = static_cast<std::uint32_t>(text.toul(0));
      return true;
    } catch (const ns::number_format_exception::shell&) {
    }
  }
  std::uint32_t value = 0;
  lstr_t rest = text;
  for (int i = 0; i < 3; ++i) {
    const lstr_t word = rest.word('.', false);
    if (word.length == 0) {
      if (i == 0) return false;
      address = value;
      return true;
    }
    std::uint32_t part = 0;
    if (!octet(word, part)) return false;
    value |= part << (24 - 8 * i);
  }
  if (rest.length != 0) {
    std::uint32_t part = 0;
    if (!octet(rest, part)) return false;
    value |= part;
  }
  address = value;
  return true;
}

}  // namespace acl_parse

ip_network_t::ip_network_t(const lstr_t& text, std::uint8_t default_length, bool quiet) {
  const network_text_t parsed(text, default_length, quiet);
  if (!acl_parse::inet_from_asc(parsed.address, address)) {
    // Quiet callers get only the code; otherwise the message names the whole network when a '/'
    // was given.
    if (quiet) throw NPE_INVALID_IPV4;
    const lstr_t a = parsed.address;
    if (parsed.has_length) {
      ns::ip_format_exception::raise(
          "invalid address \"%.*s\" in IP network \"%.*s\" because of it is not four numbers in range 0..255 delimited "
          "by period",
          static_cast<int>(a.length), a.data, static_cast<int>(text.length), text.data);
    }
    ns::ip_format_exception::raise(
        "invalid IP address \"%.*s\" because of it is not four numbers in range 0..255 delimited by period",
        static_cast<int>(a.length), a.data);
  }
  // The length is checked only after the address parsed, so text with both faults reports the
  // address.
  parsed.check_length(32, quiet, NPE_IPV4_PREFIX_RANGE);
  length = static_cast<std::uint8_t>(parsed.length);
}

void ip_network_t::check_len(bool quiet) const {
  if (length > 32) length_out_of_range(length, 32, quiet, NPE_IPV4_PREFIX_RANGE);
}

bool ip_network_t::contains(const ip_network_t& other) const {
  if (length == 0) return true;
  if (other.length < length) return false;
  const std::uint32_t mask = length >= 32 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} >> length);
  return (address & mask) == (other.address & mask);
}

void ip_network_t::dump(std::string& out) const {
  out += runtime::d_format("%u.%u.%u.%u/%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255,
                           static_cast<unsigned>(length));
}

ip6_network_t::ip6_network_t(const lstr_t& text, std::uint8_t default_length, bool quiet) {
  const network_text_t parsed(text, default_length, quiet);
  const std::string a = parsed.address.to_string();
  if (!dns::dinet6_aton(a.c_str(), address, nullptr)) {
    if (quiet) throw NPE_INVALID_IPV6;
    const runtime::error_saver_t saved;
    ns::ip_format_exception::raise("invalid address \"%s\" because of unable to parse IPv6 address because of %s",
                                   a.c_str(), get_last_error(saved).c_str());
  }
  parsed.check_length(128, quiet, NPE_IPV6_PREFIX_RANGE);
  length = static_cast<std::uint8_t>(parsed.length);
}

void ip6_network_t::check_len(bool quiet) const {
  if (length > 128) length_out_of_range(length, 128, quiet, NPE_IPV6_PREFIX_RANGE);
}

bool ip6_network_t::contains(const ip6_network_t& other) const {
  if (length == 0) return true;
  if (other.length < length) return false;
  // Whole bytes are compared first, then the high bits of the next byte. Length 52 gives 6 bytes
  // and 0xFF00 >> 4 = 0xFF0, cut to 0xF0. Length 128 returns before reaching byte 16.
  const unsigned whole = length / 8, bits = length % 8;
  if (std::memcmp(address.s6_addr, other.address.s6_addr, whole) != 0) return false;
  if (bits == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF00u >> bits);
  return (address.s6_addr[whole] & mask) == (other.address.s6_addr[whole] & mask);
}

void ip6_network_t::dump(std::string& out) const {
  dns::dinet6_ntoa_ex(address, out, 0);
  out += "/" + std::to_string(length);
}

bool acl_t::permit(const ip_network_t& network) const {
  return decide(enabled, deny_priority, allowed4, denied4, network);
}

bool acl_t::permit(const ip6_network_t& network) const {
  return decide(enabled, deny_priority, allowed6, denied6, network);
}

bool acl_t::permit(const lstr_t& generic_address) const {
  // A disabled list returns true before the text is checked, so malformed text raises only when
  // the list is enabled.
  if (!enabled) return true;
  const auto no_port = [&] {
    ns::net_address_format_exception::raise(
        "invalid generic address \"%.*s\" because it does not contain port/socket number",
        static_cast<int>(generic_address.length), generic_address.data);
  };
  if (generic_address.length == 0) no_port();
  lstr_t rest = generic_address;
  if (!strip_prefix(rest, {{&cons::lstr_ssl, &cons::lstr_sslu},
                           {&cons::lstr_tcp, &cons::lstr_tcpu},
                           {&cons::lstr_udp, &cons::lstr_udpu}})) {
    ns::net_address_format_exception::raise("unknown generic address \"%.*s\"",
                                            static_cast<int>(generic_address.length), generic_address.data);
  }
  // The last ':' is taken so that the colons of an IPv6 host stay in it: "[::1]:80" gives host
  // "[::1]". A ':' at the start means an empty host.
  const std::uint32_t colon = rest.r_find(':');
  if (colon == npos || colon == 0) no_port();
  const lstr_t host(rest.data, colon);
  // The host is read as a single address, /128 or /32; bad text raises, because quiet is false.
  if (host.data[0] == '[' && host.contain(']')) return permit(ip6_network_t(host, 128, false));
  return permit(ip_network_t(host, 32, false));
}

void acl_t::dump(std::string& out) const {
  // Each network is followed by a space, which also separates it from the next label.
  out += deny_priority ? "D" : "A";
  const auto entries = [&](const char* label, const auto& list) {
    out += label;
    for (const auto& network : list) {
      network.dump(out);
      out += ' ';
    }
  };
  entries(" +IP: ", allowed4);
  entries("-IP: ", denied4);
  entries("+IPv6: ", allowed6);
  entries("-IPv6: ", denied6);
}

bool acl_t::store_xml(std::FILE* file, int indent) const {
  // Writes the blanks, then the text; it is false at the first failed write, and the && chain then
  // stops all output.
  const auto line = [&](int spaces, const std::string& text) {
    for (int i = 0; i < spaces; ++i) {
      if (std::fputc(' ', file) == EOF) return false;
    }
    return std::fprintf(file, "%s", text.c_str()) == static_cast<int>(text.size());
  };
  const auto entry = [&](const char* element, const auto& network) {
    std::string text = std::string("<") + element + " address=\"";
    network.dump(text);
    return line(indent + 2, text + "\"/>\n");
  };
  const auto section = [&](const char* name, const auto& v4, const auto& v6) {
    if (!line(indent, std::string("<") + name + ">\n")) return false;
    for (const auto& n : v4) {
      if (!entry("ip", n)) return false;
    }
    for (const auto& n : v6) {
      if (!entry("ip6", n)) return false;
    }
    return line(indent, std::string("</") + name + ">\n");
  };
  // The priority element comes first, then <allow> and <deny>, each with IPv4 entries before IPv6
  // ones, indented two more.
  return line(indent, std::string("<priority mode=\"") + (deny_priority ? "deny" : "allow") + "\"/>\n") &&
         section("allow", allowed4, allowed6) && section("deny", denied4, denied6);
}

void acl_t::swap(acl_t& other) noexcept {
  std::swap(enabled, other.enabled);
  std::swap(deny_priority, other.deny_priority);
  allowed4.swap(other.allowed4);
  denied4.swap(other.denied4);
  allowed6.swap(other.allowed6);
  denied6.swap(other.denied6);
}

void parse_acl(lstr_t text, acl_t* acl) {
  if (text.ic_eq("none")) {
    // With a null acl the text is only checked: errors still raise, but nothing is stored.
    if (acl != nullptr) acl->enabled = false;
    return;
  }
  for (;;) {
    lstr_t::drop(text, ' ');
    if (text.length == 0) break;
    const lstr_t section = text.word(' ', false);
    lstr_t::drop(text, ' ');
    if (section.eq("Priority")) {
      // The word after "Priority" must be allow or deny; it is used up here, so the loop goes on
      // to the next section.
      const lstr_t priority = text.word(' ', false);
      if (!priority.eq("allow") && !priority.eq("deny")) {
        ns::BUG_exception::raise("unknown ACL priority %.*s", static_cast<int>(priority.length), priority.data);
      }
      if (acl != nullptr) acl->deny_priority = priority.eq("deny");
      continue;
    }
    const bool allow = section.eq("Allow");
    if (!allow && !section.eq("Deny")) {
      ns::BUG_exception::raise("unknown ACL section %.*s", static_cast<int>(section.length), section.data);
    }
    if (text.length == 0 || text.data[0] != '{') {
      ns::BUG_exception::raise("ACL list \"%.*s\" must start from '{'", static_cast<int>(section.length), section.data);
    }
    text = after(text, 1);
    lstr_t body = text.word('}', false);
    for (;;) {
      lstr_t::drop(body, ' ');
      if (body.length == 0) break;
      const lstr_t entry = body.word(' ', false);
      lstr_t rest = entry;
      // Each entry needs a tcp or ssl prefix (udp raises). After the prefix, '[' means an IPv6
      // network with default /128, and anything else means IPv4 with default /32.
      if (!strip_prefix(rest, {{&cons::lstr_tcp, &cons::lstr_tcpu}, {&cons::lstr_ssl, &cons::lstr_sslu}})) {
        ns::BUG_exception::raise("unknown ACL proto prefix in \"%.*s\"", static_cast<int>(entry.length), entry.data);
      }
      if (rest.length != 0 && rest.data[0] == '[') {
        const ip6_network_t network(rest, 128, false);
        if (acl != nullptr) allow ? acl->allow(network) : acl->deny(network);
      } else {
        const ip_network_t network(rest, 32, false);
        if (acl != nullptr) allow ? acl->allow(network) : acl->deny(network);
      }
    }
  }
  // Reached only after all the text parsed; on a raise, entries already added stay and enabled
  // keeps its old value.
  if (acl != nullptr) acl->enabled = true;
}

}  // namespace network

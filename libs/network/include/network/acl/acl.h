// IP networks and access lists: which peers may use a service.
//
// Grammar of an access list text (blanks are spaces; keywords are case-sensitive except "none"):
//   none                                   the list is disabled
//   Priority allow|deny                    the decision rule (below)
//   Allow {tcp/10.0.0.0/8 ssl://[fd00::]/8 ...}   networks allowed ("tcp/" or "ssl/", with or
//   Deny {...}                                    without "//"; a lone address is a host)
// Parsing adds to the lists and enables the list.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/text/lstr.h"

namespace network {

// An IPv4 network: the address in host order, the prefix length.
struct ip_network_t {
  std::uint32_t address = 0;
  std::uint8_t length = 0;

  ip_network_t() = default;
  // "address[/length]"; a missing length is `default_length`. A failure raises an exception of
  // the ip_format_exception family, or, when `quiet`, throws the network_parse_errors_t value.
  ip_network_t(const runtime::lstr_t& text, std::uint8_t default_length, bool quiet);
  // Fails for a length above 32, as the constructor does.
  void check_len(bool quiet) const;
  // Whether `other` lies wholly inside this network.
  bool contains(const ip_network_t& other) const;
  // "10.0.0.0/8" appended.
  void dump(std::string& out) const;
};

// An IPv6 network: the address in network order, the prefix length.
struct ip6_network_t {
  in6_addr address{};
  std::uint8_t length = 0;

  ip6_network_t() = default;
  // "address[/length]", the address with or without brackets.
  ip6_network_t(const runtime::lstr_t& text, std::uint8_t default_length, bool quiet);
  void check_len(bool quiet) const;
  bool contains(const ip6_network_t& other) const;
  // "[2001:db8::]/32" appended.
  void dump(std::string& out) const;
};

class acl_t {
 public:
  void allow(const ip_network_t& network) { allowed4.push_back(network); }
  void allow(const ip6_network_t& network) { allowed6.push_back(network); }
  void deny(const ip_network_t& network) { denied4.push_back(network); }
  void deny(const ip6_network_t& network) { denied6.push_back(network); }

  // A disabled list permits everything. Priority "deny": permitted when allowed and not
  // denied; priority "allow": permitted when allowed or not denied. Only the lists of the
  // network's own family count.
  bool permit(const ip_network_t& network) const;
  bool permit(const ip6_network_t& network) const;
  // "tcp/host:port" (also "ssl/", "udp/" and the "://" forms): the host decides; the text is
  // not read while the list is disabled. Raises net_address_format_exception for a text
  // without prefix or port.
  bool permit(const runtime::lstr_t& generic_address) const;

  // "A +IP: 10.0.0.0/8 -IP: +IPv6: -IPv6: " appended ("D" for priority "deny").
  void dump(std::string& out) const;
  // The XML fragment (priority, allow and deny elements) at `indent` spaces; false when a
  // write failed, the fragment then being partial.
  bool store_xml(std::FILE* file, int indent) const;
  void swap(acl_t& other) noexcept;

  bool enabled = false;
  bool deny_priority = true;
  std::vector<ip_network_t> allowed4, denied4;
  std::vector<ip6_network_t> allowed6, denied6;
};

// Parses the access list grammar into `acl`; with null only checks the text. Raises
// BUG_exception for a text the grammar refuses and the network kinds for a bad network.
void parse_acl(runtime::lstr_t text, acl_t* acl);

namespace acl_parse {
// IPv4 forms: a plain number ("10" is 0.0.0.10, "0x0a000001"), or up to four dotted decimal
// octets where missing ones are 0 ("10." and "10.0" are 10.0.0.0).
bool inet_from_asc(runtime::lstr_t text, std::uint32_t& address);
}  // namespace acl_parse

}  // namespace network

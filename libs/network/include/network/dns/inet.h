// IP addresses and their texts. IPv4 texts are dotted; IPv6 texts are always written in
// square brackets, with "%" and the scope inside them when the scope is not 0. None of these
// raises: failures show in the result.
#pragma once

#include <netinet/in.h>

#include <string>

namespace dns {

// True when `text` is an IPv4 literal in any form inet_aton reads (one to four parts, each
// decimal, octal with a leading 0 or hexadecimal with 0x); the address in network order.
bool dinet_aton(const char* text, in_addr& addr);
// The dotted text into `buf` (at least 16 bytes); `network_order` says how `addr` is held.
char* dinet_ntoa(in_addr addr, char* buf, bool network_order);
void dinet_ntoa(in_addr addr, std::string& out, bool network_order);

// True when `text` is an IPv6 literal, with or without brackets, optionally followed by "%"
// and a numeric scope; the scope goes to `scope` when it is not null.
bool dinet6_aton(const char* text, in6_addr& addr, int* scope);
// "[address]" or "[address%scope]" into `buf` of `size` bytes (at least 3); null when the
// text does not fit.
char* dinet6_ntoa(in6_addr addr, char* buf, unsigned size, int scope);
// The bracketed text appended to `out`; on failure "[" and the reason "]".
void dinet6_ntoa_ex(in6_addr addr, std::string& out, int scope);

// True for an IPv4 or an IPv6 literal.
bool is_ip_address(const std::string& text);

}  // namespace dns

extern "C" {
// 0 when the text is an IPv4 (IPv6) literal, -1 otherwise.
int dns_inet_aton(const char* text, in_addr* addr);
int dns_inet6_aton(const char* text, in6_addr* addr, int* scope);
}

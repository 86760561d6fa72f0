// Host names to addresses, addresses to host names and DNS SRV records. Every function blocks
// the calling thread. "localhost" and "invalid" (any letter case) and address literals are
// answered without DNS; other names are looked up in their ASCII form (punycode), through the
// DNS cache when it runs. The throwing forms raise host_not_found_exception,
// dns_timeout_exception, empty_answer_exception, dns_exception or sysselect_exception.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "network/dns/result.h"

namespace dns {

using sh_in_addrs_t = std::shared_ptr<std::vector<in_addr>>;  // shared with the cache, never copied
using sh_ip6pps_t = std::shared_ptr<std::vector<ip6pp_t>>;

// "host", "host:port" or "[v6]:port" to address texts with the port kept ("192.0.2.10:443",
// "[2001:db8::10]:443"): literals pass through unchanged, an IPv6 one whose scope names an
// interface too ("[fe80::1%eth0]"); names give their IPv4 and IPv6 addresses in random order,
// appended to `out`. A failed lookup is never raised: `out` gets nothing and the reason goes to
// `error` (when given), which is emptied when something was found.
void resolve_name(const char* name, strings_t& out, std::string* error);

// All IPv4 (IPv6) addresses of a name.
sh_in_addrs_t resolve_name0(const char* name);
sh_ip6pps_t resolve_name_ex0(const char* name);
// The first address; an empty answer raises empty_answer_exception.
in_addr resolve_name(const char* name);
in6_addr resolve_name_ex(const char* name, int* scope);

// The host name of an address into `buf` (cut to size - 1 characters and terminated). An IPv6
// address gives its name in square brackets, unless it is IPv4-mapped.
char* resolve_addr(in_addr addr, char* buf, unsigned size);
char* resolve_addr(in6_addr addr, char* buf, unsigned size, int scope);
// By the family of the socket address (an IPv6 one with scope 0); another family raises
// dns_exception.
char* resolve_addr(const sockaddr& sa, char* buf, unsigned size);

// The targets of a DNS SRV name as "host:port", in the order RFC 2782 gives: ascending
// priority, weighted random order within a priority. `out` is replaced.
void resolve_srv_record(const char* name, std::vector<std::string>& out);

// The literal's address, or else the first address the name resolves to.
in_addr dinet_aton(const char* text);
in6_addr dinet6_aton(const char* text);
in6_addr dinet6_aton_ex(const char* text, int* scope);

}  // namespace dns

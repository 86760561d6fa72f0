// The error kinds of the network libraries. The kinds shared with the runtime (BUG_exception,
// parse_exception, api_exception, io_error_exception and the file kinds) are the runtime's own;
// the network kinds hang under them, so a caller may catch at any level of the tree.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {

KST_EXCEPTION_KIND(net_address_format_exception, parse_exception);
KST_EXCEPTION_KIND(ip_format_exception, net_address_format_exception);
KST_EXCEPTION_KIND(ip_network_format_exception, ip_format_exception);
KST_EXCEPTION_KIND(spec_parse_error, net_address_format_exception);
KST_EXCEPTION_KIND(no_usable_endpoints, net_address_format_exception);

KST_EXCEPTION_KIND(network_exception, io_error_exception);
KST_EXCEPTION_KIND(host_not_found_exception, network_exception);
KST_EXCEPTION_KIND(dns_exception, network_exception);
KST_EXCEPTION_KIND(dns_timeout_exception, dns_exception);
KST_EXCEPTION_KIND(empty_answer_exception, dns_exception);
KST_EXCEPTION_KIND(sysselect_exception, dns_exception);
KST_EXCEPTION_KIND(socket_exception, network_exception);
KST_EXCEPTION_KIND(socket_listen_exception, socket_exception);
KST_EXCEPTION_KIND(http_exception, network_exception);
KST_EXCEPTION_KIND(SSL_exception, http_exception);
KST_EXCEPTION_KIND(SSL_invalid_certificate_exception, SSL_exception);

}  // namespace exceptions_namespace

// What the quiet parsers of IP networks throw as a bare value in place of an exception.
enum network_parse_errors_t {
  NPE_PREFIX_NOT_NUMBER = 3,  // the prefix length is not a number
  NPE_INVALID_IPV4 = 4,       // the IPv4 address is invalid
  NPE_INVALID_IPV6 = 5,       // the IPv6 address is invalid
  NPE_IPV4_PREFIX_RANGE = 6,  // an IPv4 prefix length above 32
  NPE_IPV6_PREFIX_RANGE = 7,  // an IPv6 prefix length above 128
};

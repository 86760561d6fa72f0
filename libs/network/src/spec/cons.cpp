/*
 * Defines the constant prefix strings used to recognise address specifications. For each scheme
 * (ssl, tcp, udp, ussl, unx and udx) there is a form ending in "/" and a form ending in "://". For
 * ssl, tcp and udp there are also forms ending in "[" for a bracketed IPv6 host. Being constinit,
 * they are ready during other objects' static initialisation.
 */
#include "network/spec/cons.h"

namespace network::cons {

constinit const runtime::lstr_t lstr_ssl("ssl/");
constinit const runtime::lstr_t lstr_sslu("ssl://");
constinit const runtime::lstr_t lstr_tcp("tcp/");
constinit const runtime::lstr_t lstr_tcpu("tcp://");
constinit const runtime::lstr_t lstr_udp("udp/");
constinit const runtime::lstr_t lstr_udpu("udp://");
constinit const runtime::lstr_t lstr_sslv6("ssl/[");
constinit const runtime::lstr_t lstr_sslv6u("ssl://[");
constinit const runtime::lstr_t lstr_tcpv6("tcp/[");
constinit const runtime::lstr_t lstr_tcpv6u("tcp://[");
constinit const runtime::lstr_t lstr_udpv6("udp/[");
constinit const runtime::lstr_t lstr_udpv6u("udp://[");
constinit const runtime::lstr_t lstr_unxssl("ussl/");
constinit const runtime::lstr_t lstr_unxussl("ussl://");
constinit const runtime::lstr_t lstr_unx("unx/");
constinit const runtime::lstr_t lstr_unxu("unx://");
constinit const runtime::lstr_t lstr_udx("udx/");
constinit const runtime::lstr_t lstr_udxu("udx://");

}  // namespace network::cons

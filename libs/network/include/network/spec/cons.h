// The address prefix texts shared by the access lists, the address specifications, the server
// specifications and the socket factories.
#pragma once

#include "runtime/text/lstr.h"

namespace network::cons {

extern const runtime::lstr_t lstr_ssl;      // "ssl/"
extern const runtime::lstr_t lstr_sslu;     // "ssl://"
extern const runtime::lstr_t lstr_tcp;      // "tcp/"
extern const runtime::lstr_t lstr_tcpu;     // "tcp://"
extern const runtime::lstr_t lstr_udp;      // "udp/"
extern const runtime::lstr_t lstr_udpu;     // "udp://"
extern const runtime::lstr_t lstr_sslv6;    // "ssl/["
extern const runtime::lstr_t lstr_sslv6u;   // "ssl://["
extern const runtime::lstr_t lstr_tcpv6;    // "tcp/["
extern const runtime::lstr_t lstr_tcpv6u;   // "tcp://["
extern const runtime::lstr_t lstr_udpv6;    // "udp/["
extern const runtime::lstr_t lstr_udpv6u;   // "udp://["
extern const runtime::lstr_t lstr_unxssl;   // "ussl/"
extern const runtime::lstr_t lstr_unxussl;  // "ussl://"
extern const runtime::lstr_t lstr_unx;      // "unx/"
extern const runtime::lstr_t lstr_unxu;     // "unx://"
extern const runtime::lstr_t lstr_udx;      // "udx/"
extern const runtime::lstr_t lstr_udxu;     // "udx://"

}  // namespace network::cons

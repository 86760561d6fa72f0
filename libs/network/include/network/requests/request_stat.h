// Statistics of requests, one group per kind of storage. Each group counts the requests
// constructed and destroyed and the bytes the living ones account for (the object and the
// bytes it owns or views). They change only while statistics are on
// (runtime::monitoring::stat::enabled), decided once per request when it is made.
#pragma once

#include "runtime/stats/atomic.h"

// Declares one statistics group.
#define KST_NETWORK_REQUEST_STAT_GROUP(name)     \
  struct name {                                  \
    static runtime::atomic::value64u_t ctors;    \
    static runtime::atomic::value64u_t dtors;    \
    static runtime::atomic::value64u_t size;     \
  }

namespace network::transport::stat::output {
KST_NETWORK_REQUEST_STAT_GROUP(reserved_size);  // storage inside the request, filled in place
KST_NETWORK_REQUEST_STAT_GROUP(const_data);     // the caller's constant bytes
KST_NETWORK_REQUEST_STAT_GROUP(mutable_data);   // the caller's bytes
KST_NETWORK_REQUEST_STAT_GROUP(cloned_data);    // a copy inside the request
KST_NETWORK_REQUEST_STAT_GROUP(from_string);    // a string moved in
KST_NETWORK_REQUEST_STAT_GROUP(shared_string);  // a shared string, whole or from an offset
KST_NETWORK_REQUEST_STAT_GROUP(sptr);           // a block kept alive by a shared owner
}  // namespace network::transport::stat::output

namespace network::stream::stat {
KST_NETWORK_REQUEST_STAT_GROUP(sslin);   // TLS input
KST_NETWORK_REQUEST_STAT_GROUP(sslout);  // TLS output
}  // namespace network::stream::stat

#undef KST_NETWORK_REQUEST_STAT_GROUP

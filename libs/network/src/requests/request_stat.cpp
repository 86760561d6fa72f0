/*
 * Defines the ctors, dtors and size counters of every request statistics group through one macro.
 * constinit requires them to be initialized statically, so they hold their start values before any
 * dynamic initializer can construct and count a request.
 */
#include "network/requests/request_stat.h"

#define KST_NETWORK_REQUEST_STAT_GROUP(group)               \
  constinit runtime::atomic::value64u_t group::ctors;      \
  constinit runtime::atomic::value64u_t group::dtors;      \
  constinit runtime::atomic::value64u_t group::size

namespace network::transport::stat::output {
KST_NETWORK_REQUEST_STAT_GROUP(reserved_size);
KST_NETWORK_REQUEST_STAT_GROUP(const_data);
KST_NETWORK_REQUEST_STAT_GROUP(mutable_data);
KST_NETWORK_REQUEST_STAT_GROUP(cloned_data);
KST_NETWORK_REQUEST_STAT_GROUP(from_string);
KST_NETWORK_REQUEST_STAT_GROUP(shared_string);
KST_NETWORK_REQUEST_STAT_GROUP(sptr);
}  // namespace network::transport::stat::output

namespace network::stream::stat {
KST_NETWORK_REQUEST_STAT_GROUP(sslin);
KST_NETWORK_REQUEST_STAT_GROUP(sslout);
}  // namespace network::stream::stat

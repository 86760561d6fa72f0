// Statistics of the text protocol: command lines sent and received over all connections.
#pragma once

#include "runtime/stats/atomic.h"

namespace network::proto {
extern runtime::atomic::value64u_t commands_sent;
extern runtime::atomic::value64u_t commands_received;
}  // namespace network::proto

/*
 * Process-wide atomic totals of commands sent and received, initialised at compile time.
 */
#include "protocol/command/counters.h"

namespace network::proto {
constinit runtime::atomic::value64u_t commands_sent;
constinit runtime::atomic::value64u_t commands_received;
}  // namespace network::proto

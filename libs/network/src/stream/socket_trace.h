// The traces of the stream sockets and listeners: written at class ERROR on the socket's own
// logging subsystem, only under KSTCSD_STREAM_SOCKET_DEBUG (and the deep send-queue traces
// only under KSTCSD_STREAM_SOCKET_DEEP_DEBUG).
#pragma once

#include "network/setup/switches.h"
#include "runtime/logging/log.h"

namespace network::stream::detail {

// The log code of a socket trace on `subsystem`; 0 when tracing is off.
inline unsigned socket_trace_code(runtime::logging::subsystem_t subsystem) {
  return socket_debug ? runtime::logging::is_logged(subsystem, runtime::logging::msgclass::ERROR) : 0;
}

inline unsigned deep_trace_code(runtime::logging::subsystem_t subsystem) {
  return socket_debug_deep ? runtime::logging::is_logged(subsystem, runtime::logging::msgclass::ERROR) : 0;
}

}  // namespace network::stream::detail

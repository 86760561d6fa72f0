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

// "Socket <object>:<name>: " and the text under the log code `code` (from the functions above);
// the name is made only when the line is written.
#define KST_STREAM_SOCKET_LOG(code, object, name, format, ...)                                       \
  do {                                                                                               \
    if (const unsigned kst_code = (code))                                                            \
      ::runtime::logging::log(kst_code, "Socket %p:%s: " format, static_cast<const void*>(object),   \
                              (name).c_str() __VA_OPT__(, ) __VA_ARGS__);                            \
  } while (false)

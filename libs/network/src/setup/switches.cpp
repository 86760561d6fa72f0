/*
 * Defines the exported and internal switches with their defaults; these hold until the load
 * sequence reads the environment and overwrites them.
 */
#include "network/setup/switches.h"

#include "setup/switches_internal.h"

namespace network {

namespace tls {
bool DEBUG = false;
}

namespace debug {
bool REQUEST = false;
bool TRANSPORT = false;
bool ZFILTER = false;
}  // namespace debug

namespace stream {
bool buffer_debug = false;
bool socket_debug = false;
bool socket_debug_deep = false;
bool socket_delay = false;
bool format_endpoint_with_ptr = false;
// Matches the default that the load sequence passes when reading the variable, which bounds it to
// 1..86400.
unsigned accept_handshake_seconds = 60;
}  // namespace stream

namespace detail {
bool request_cache_enabled = true;
std::uint32_t discovery_max_senders = 64;
}  // namespace detail

}  // namespace network

namespace dns::debug {
bool g_dns_debug = false;
bool g_dns_cache_debug = false;
}  // namespace dns::debug

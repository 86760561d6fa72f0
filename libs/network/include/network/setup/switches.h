// The KSTCSD_ presence switches of the network core library. Each is read once while the
// library loads: a switch is on when its variable exists, whatever its value ("0" and "no"
// included). The flags never change afterwards and are read without locking.
//
// The switches of the timers and of the UDP sockets are static members of those classes and
// are declared with them.
#pragma once

namespace network {

namespace tls {
extern bool DEBUG;  // KSTCSD_NETWORK_TLS_DEBUG: traces of the TLS contexts and engines
}

namespace debug {
extern bool REQUEST;    // KSTCSD_NETWORK_REQUEST_DEBUG: requests, queues and the request cache
extern bool TRANSPORT;  // KSTCSD_TRANSPORT_LAYER_DEBUG: transport and transformation layers, TCP server
extern bool ZFILTER;    // KSTCSD_ZFILTER_DEBUG: the zlib transport filters
}  // namespace debug

namespace stream {
extern bool buffer_debug;              // KSTCSD_STREAM_BUFFER_DEBUG: stream data buffers
extern bool socket_debug;              // KSTCSD_STREAM_SOCKET_DEBUG: stream sockets and acceptors
extern bool socket_debug_deep;         // KSTCSD_STREAM_SOCKET_DEEP_DEBUG: per-operation socket traces
extern bool socket_delay;              // KSTCSD_STREAM_SOCKET_DELAY: TCP_NODELAY is left off
extern bool format_endpoint_with_ptr;  // KSTCSD_STREAM_ENDPOINT_WITH_PTR: socket texts name the object
// A tunable, not a presence switch: the seconds an accepted TLS connection has for its handshake
// (KSTCSD_STREAM_ACCEPT_HANDSHAKE_TIMEOUT: 60, from 1 to 86400).
extern unsigned accept_handshake_seconds;
}  // namespace stream

}  // namespace network

namespace dns::debug {
extern bool g_dns_debug;        // KSTCSD_DEBUG_DNS: traces of the lookup engine
extern bool g_dns_cache_debug;  // KSTCSD_DEBUG_DNS_CACHE: traces of the DNS cache
}  // namespace dns::debug

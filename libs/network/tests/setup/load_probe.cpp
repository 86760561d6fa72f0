// Started by the tests with a prepared environment: prints the switches the library read
// while it loaded, one "name=0|1" line each.
#include <cstdio>

#include "network/setup/switches.h"
#include "network/timers/periodic.h"
#include "network/timers/steady.h"
#include "network/udp/socket.h"
#include "setup/switches_internal.h"

int main() {
  const struct {
    const char* name;
    bool value;
  } flags[] = {
      {"KSTCSD_NETWORK_PTIMER_DEBUG", network::timers::periodic::DEBUG},
      {"KSTCSD_NETWORK_STIMER_DEBUG", network::timers::steady::DEBUG},
      {"KSTCSD_NETWORK_TLS_DEBUG", network::tls::DEBUG},
      {"KSTCSD_NETWORK_UDP_DEBUG", network::udp::socket::DEBUG},
      {"KSTCSD_NETWORK_REQUEST_DEBUG", network::debug::REQUEST},
      {"KSTCSD_TRANSPORT_LAYER_DEBUG", network::debug::TRANSPORT},
      {"KSTCSD_ZFILTER_DEBUG", network::debug::ZFILTER},
      {"KSTCSD_STREAM_BUFFER_DEBUG", network::stream::buffer_debug},
      {"KSTCSD_STREAM_SOCKET_DEBUG", network::stream::socket_debug},
      {"KSTCSD_STREAM_SOCKET_DEEP_DEBUG", network::stream::socket_debug_deep},
      {"KSTCSD_STREAM_SOCKET_DELAY", network::stream::socket_delay},
      {"KSTCSD_STREAM_ENDPOINT_WITH_PTR", network::stream::format_endpoint_with_ptr},
      {"KSTCSD_DEBUG_DNS", dns::debug::g_dns_debug},
      {"KSTCSD_DEBUG_DNS_CACHE", dns::debug::g_dns_cache_debug},
      // Stored negated: the line shows whether the request cache is on.
      {"KSTCSD_NO_REQUEST_CACHE", network::detail::request_cache_enabled},
  };
  for (const auto& flag : flags) std::printf("%s=%d\n", flag.name, flag.value ? 1 : 0);
  return 0;
}

/*
 * Defines the ctors, dtors and size atomic counters for each UDP buffer kind, plus packets and
 * bytes for wake-on-LAN output. It also reports the byte sizes of the UDP socket's nested buffer
 * types.
 */
#include "network/udp/buffers.h"

namespace network {

namespace udp::stat {
constinit runtime::atomic::value64u_t input::ctors, input::dtors, input::size;
constinit runtime::atomic::value64u_t output::ctors, output::dtors, output::size;
constinit runtime::atomic::value64u_t update::ctors, update::dtors, update::size;
constinit runtime::atomic::value64u_t discovery::ctors, discovery::dtors, discovery::size;
constinit runtime::atomic::value64u_t snmp::ctors, snmp::dtors, snmp::size;
}  // namespace udp::stat

namespace wol::stat {
constinit runtime::atomic::value64u_t output::ctors, output::dtors, output::size, output::packets, output::bytes;
}

namespace object_sizes {

// Calls report once per socket buffer type with a label and its sizeof, always in the same
// four-entry order.
void udp(const std::function<void(const char*, unsigned)>& report) {
  using s = network::udp::socket;
  report("socket: input", sizeof(s::input));
  report("socket: output", sizeof(s::output));
  report("socket: update", sizeof(s::update));
  report("socket: discovery", sizeof(s::discovery));
}

}  // namespace object_sizes

}  // namespace network

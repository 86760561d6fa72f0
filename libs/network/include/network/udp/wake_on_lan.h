// Wake-on-LAN: the magic packet (six bytes 0xFF, then sixteen copies of the MAC address) as
// one UDP datagram to port 40000 of the given address (when not empty), of 255.255.255.255 and
// of ff02::1. Returns once the sends are started; their outcome is only logged ("WakeOnLAN"),
// so the io_context must run for them to complete.
//
//   network::udp::wake_on_lan(io, "", "00:11:22:33:44:55");
#pragma once

#include <string>

namespace asio {
class io_context;
}

namespace network::udp {

// Raises parse_exception "invalid mac-address \"...\"" for an empty MAC text or one that is
// not groups of one or two hexadecimal digits separated by ':' (a MAC of other than six bytes
// is sent all the same, with a warning), and spec_parse_error for an address that cannot be
// resolved; nothing is sent then. A destination that cannot be sent to is logged and the
// others are still tried.
void wake_on_lan(asio::io_context& io, const std::string& address, const std::string& mac);

}  // namespace network::udp

// The datagram socket of the network core: an interface handed out as a shared handle by the
// four create functions below.
//
// A client socket is made from a protocol (optionally bound to an ephemeral port and allowed
// to broadcast); a server socket from endpoints: bound with address reuse to a local endpoint
// and, when a multicast group is given, joined to it on every suitable interface. Every socket
// reads from its creation on and hands each datagram, in a buffer of exactly its size, to the
// receive callback; the next read starts when the callback has returned. Sends start at once
// and report through the log and their callbacks.
//
//   auto s = network::udp::socket::create(io, asio::ip::udp::v4(), on_datagram,
//                                          runtime::logging::SS_NETWORK, false, true);
//   s->send_to(std::make_shared<network::udp::socket::output>(bytes), peer);
//
// The socket has no strand: its handlers run on the threads that run its io_context, and a
// read and a send completion may run at the same time. Releasing the last handle closes it;
// pending completions then do nothing. Log lines name the socket ("udp://0.0.0.0:2193",
// "mcast://231.0.0.1:2193") and go to the subsystem its creator gave.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "network/ip/buffer.h"
#include "runtime/logging/subsystem.h"

namespace asio {
class io_context;
}

namespace network::udp {

class socket;
using sh_socket = std::shared_ptr<socket>;

// A datagram received, or sent with success: the bytes, the peer, the socket.
using datagram_cb_t = std::function<void(const ip::sh_buffer&, const asio::ip::udp::endpoint&, const sh_socket&)>;
// Every completed send: the outcome, the bytes, the destination, the socket.
using any_cb_t =
    std::function<void(const std::error_code&, const ip::sh_buffer&, const asio::ip::udp::endpoint&, const sh_socket&)>;

class socket {
 public:
  using endpoint = asio::ip::udp::endpoint;

  // KSTCSD_NETWORK_UDP_DEBUG: traces of every step ("<object>: Debug: ..." at ERROR).
  static bool DEBUG;

  // The typed buffers of datagrams (network/udp/buffers.h).
  class input;      // every datagram received
  class output;     // for senders of other datagrams
  class update;     // for senders of other datagrams
  class discovery;  // discovery requests and answers
  class snmp;       // for senders of other datagrams

  // A client socket on the unspecified address of the protocol; with `bind` bound to an
  // ephemeral port at once, with `broadcast` allowed to send to broadcast addresses.
  static sh_socket create(asio::io_context& io, const asio::ip::udp& protocol, const datagram_cb_t& receive,
                          runtime::logging::subsystem_t subsystem, bool broadcast, bool bind);
  // A server socket bound with address reuse to `local` and, unless `group` has the
  // unspecified address, joined to that multicast group: on every interface that is up,
  // multicast-capable and not loopback when `local` has the unspecified address, else on the
  // interface carrying `local`. No membership at all raises network_exception.
  static sh_socket create(asio::io_context& io, const endpoint& group, const endpoint& local,
                          const datagram_cb_t& receive, runtime::logging::subsystem_t subsystem);
  // A server socket without group; the flag changes nothing.
  static sh_socket create(asio::io_context& io, const endpoint& local, const datagram_cb_t& receive,
                          runtime::logging::subsystem_t subsystem, bool unused);
  // The same as the endpoint form, from a group, an interface address (literals or names)
  // and a port or service text.
  static sh_socket create(asio::io_context& io, const std::string& group, const std::string& interface_address,
                          const std::string& port, const datagram_cb_t& receive,
                          runtime::logging::subsystem_t subsystem);

  // Runs close.
  virtual ~socket();
  // Leaves the groups and closes the socket; pending reads end, pending sends end quietly.
  // Afterwards the sends of a socket with a group raise BUG_exception "... socket closed";
  // those of a socket without one fail at completion.
  virtual void close() = 0;
  // Unicast (IPv6: hop limit) and multicast time-to-live; a failure is only logged. The
  // multicast setter raises std::out_of_range outside 0..255.
  virtual void set_ttl(int ttl) = 0;
  virtual void set_multicast_ttl(int ttl) = 0;
  // Only a client socket made without `bind`; others raise network_exception.
  virtual void bind(const endpoint& local) = 0;
  // Only a client socket; a server socket raises network_exception.
  virtual void connect(const endpoint& remote) = 0;
  // The callback follows every completion, failures included.
  virtual void send_to_any(const ip::sh_buffer& data, const any_cb_t& callback, const endpoint& destination) = 0;
  // The callback follows a successful send only.
  virtual void send_to(const ip::sh_buffer& data, const datagram_cb_t& callback, const endpoint& destination) = 0;
  // To the group endpoint.
  virtual void send(const ip::sh_buffer& data, const datagram_cb_t& callback) = 0;
  virtual void send_to(const ip::sh_buffer& data, const endpoint& destination) = 0;
  virtual void send(const ip::sh_buffer& data) = 0;
  virtual std::uint64_t bytes_received() const = 0;
  // Bytes whose send completed without error.
  virtual std::uint64_t bytes_sent() const = 0;
  virtual const std::string& name() const = 0;
  // The multicast group and default destination; 0.0.0.0:0 without group.
  virtual const endpoint& group_endpoint() const = 0;

 protected:
  socket() = default;
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
};

// "10.0.0.5", "[ff02::1]" (a scope inside the brackets after "%"); with the port "10.0.0.5:2193".
std::string to_string(const asio::ip::address& address);
std::string to_string(const asio::ip::udp::endpoint& endpoint);

}  // namespace network::udp

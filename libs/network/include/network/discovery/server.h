// UDP server discovery, the answering side: listens on one datagram endpoint (joined to a
// multicast group when the descriptor names one) and answers every request that its access
// list lets through and that asks for its name, without regard to case, or for any name (an
// empty request), with a datagram carrying its name, sent back to the request's source.
//
//   auto spec = network::parse_dg_server_spec("udp/231.0.0.1:2193");
//   network::discovery::server::shared d = network::discovery::server::create(io, spec, "kstcs");
//
// The server has no strand: its handlers run on the threads that run the io_context. It
// listens until its last handle goes. Its log lines (all DEBUG, "Discovery/Server") begin
// with the socket's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/spec/server_spec.h"

namespace asio {
class io_context;
}

namespace network::discovery {

class server {
 public:
  using shared = std::shared_ptr<server>;

  // Raises BUG_exception "assertion failed: !_name.empty()" for an empty name, and the
  // socket's errors (binding, joining the group).
  static shared create(asio::io_context& io, const dg_server_spec_t& descriptor, const std::string& _name);

  virtual ~server();
  // Bytes of every datagram received: requests answered, skipped and refused alike.
  virtual std::uint64_t received_bytes() const = 0;
  // Bytes of the answers sent without error.
  virtual std::uint64_t sent_bytes() const = 0;

 protected:
  server() = default;
  server(const server&) = delete;
  server& operator=(const server&) = delete;
};

}  // namespace network::discovery

namespace network::object_sizes::discovery {
// Calls `report` once with ("discovery server: input", the size of the server's record); an
// empty function raises std::bad_function_call.
void server(const std::function<void(const char*, unsigned)>& report);
}  // namespace network::object_sizes::discovery

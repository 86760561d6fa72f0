// The listening side of stream connections: a TCP acceptor on the endpoint of a server
// descriptor that, once started, accepts connections one after another for as long as it
// lives and hands each to its owner's callback, already non-blocking; with a discovery part in
// the descriptor it also runs a discovery server (network/discovery/server.h) under the
// descriptor's name.
//
//   auto s = network::server::create(io, network::parse_server_spec("ip(0.0.0.0), port(2193)"), true);
//   s->start([](const network::stream_socket_ptrs_variant& accepted) { attach(accepted); });
//
// Accept failures never end it: it logs them and accepts again, at once after a connection
// that went away during the accept, 10 seconds later after any other failure. It has no
// strand; the callback runs on a thread that runs the io_context and may overlap the next
// accept. Log lines ("Socket/Server") begin with "tcp://address:port".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "network/socket/variants.h"
#include "network/spec/server_spec.h"

namespace asio {
class io_context;
}

namespace network {

class server {
 public:
  using callback_type = std::function<void(const stream_socket_ptrs_variant&)>;

  // Listening when it returns (connections wait in the backlog), accepting after start.
  // Raises asio's system error naming the failed step ("open", "set_option", "bind" or
  // "listen"), socket_listen_exception, and the discovery server's errors.
  static std::shared_ptr<server> create(asio::io_context& io, const server_spec_t& descriptor, bool reuse_address);

  // Starts accepting. An empty callback raises BUG_exception "callback type for server cannot
  // be empty", a second start BUG_exception "<name>: server already started"; neither starts
  // anything.
  virtual void start(const callback_type& callback) = 0;
  virtual std::uint64_t accepted() const = 0;
  // The discovery server's counters; 0 without one.
  virtual std::uint64_t discovery_sent_bytes() const = 0;
  virtual std::uint64_t discovery_received_bytes() const = 0;
  virtual ~server();

 protected:
  server() = default;
  server(const server&) = delete;
  server& operator=(const server&) = delete;
};

}  // namespace network

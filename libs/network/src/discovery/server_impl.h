// The discovery server's record.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "network/discovery/server.h"
#include "network/ip/buffer.h"
#include "network/udp/socket.h"

namespace network::discovery::impl {

class server final : public discovery::server, public std::enable_shared_from_this<server> {
 public:
  server(const udp_discovery_descriptor& descriptor, const std::string& name);
  ~server() override;

  // Makes the socket; its handlers reach this object while it lives.
  void listen(asio::io_context& io, const udp_discovery_descriptor& descriptor);
  // One datagram received on `socket`.
  void on_request(const ip::sh_buffer& data, const asio::ip::udp::endpoint& source, const udp::sh_socket& socket);
  // An answer has been sent.
  void on_answer_sent(const ip::sh_buffer& data, const asio::ip::udp::endpoint& destination,
                      const udp::sh_socket& socket);

  std::uint64_t received_bytes() const override { return received_bytes_.load(); }
  std::uint64_t sent_bytes() const override { return sent_bytes_.load(); }

 private:
  const std::string log_name_;
  udp::sh_socket socket_;
  udp::datagram_cb_t answer_sent_;
  std::atomic<std::uint64_t> received_bytes_{0};
  std::atomic<std::uint64_t> sent_bytes_{0};
  const acl_t acl_;
  const std::wstring wide_name_;
  const ip::sh_vbuffer name_;  // the bytes of every answer
};

}  // namespace network::discovery::impl

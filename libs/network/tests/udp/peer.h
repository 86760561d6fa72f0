// A plain datagram socket of a test on loopback (or in a namespace), read without waiting: the
// other side of the sockets, explorers and servers under test.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <string>
#include <vector>

namespace kst_network_testing {

class udp_peer {
 public:
  explicit udp_peer(const asio::ip::udp::endpoint& local) : socket_(io_, local) { socket_.non_blocking(true); }

  asio::ip::udp::endpoint local() const { return socket_.local_endpoint(); }

  // The datagrams waiting now, with their sources.
  std::vector<std::pair<std::string, asio::ip::udp::endpoint>> take() {
    std::vector<std::pair<std::string, asio::ip::udp::endpoint>> out;
    for (;;) {
      char buffer[65536];
      asio::ip::udp::endpoint from;
      std::error_code error;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
      if (error) return out;
      out.emplace_back(std::string(buffer, n), from);
    }
  }

  void send(const std::string& bytes, const asio::ip::udp::endpoint& to) { socket_.send_to(asio::buffer(bytes), to); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

}  // namespace kst_network_testing

// Drives TLS engines in the tests: two engines talking in memory, in any split of their
// records, and one engine over a loopback TCP connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "network/requests/request_queue.h"
#include "network/tls/engine.h"

namespace kst_tls_testing {

using network::request_queue;
using network::tls::engine;

// The bytes of a queue, which is emptied.
inline std::string take_bytes(request_queue& q) {
  std::string bytes;
  q.copy(bytes);
  q.clear();
  return bytes;
}

// Hands `records` to decrypt in requests of `split` bytes (0: in one request); appends the
// plain data and the records to send back.
inline void feed(engine& e, const std::string& records, std::size_t split, std::string& plain, std::string& back) {
  request_queue in;
  const std::size_t step = split == 0 ? std::max<std::size_t>(records.size(), 1) : split;
  for (std::size_t at = 0; at < records.size(); at += step)
    in.push_back(request_queue::request::create_cloned(records.data() + at,
                                                       static_cast<unsigned>(std::min(step, records.size() - at)),
                                                       request_queue::request::callback_type()));
  request_queue plain_out, out;
  e.decrypt(in, plain_out, out);
  plain += take_bytes(plain_out);
  back += take_bytes(out);
}

inline std::string encrypted(engine& e, const std::string& plain) {
  request_queue in, out;
  in.push_back(request_queue::request::create_cloned(plain.data(), static_cast<unsigned>(plain.size()),
                                                     request_queue::request::callback_type()));
  e.encrypt(in, out);
  return take_bytes(out);
}

// A client and a server engine whose records travel in memory.
struct memory_pair {
  memory_pair(engine::shared c, engine::shared s) : client(std::move(c)), server(std::move(s)) {}

  engine::shared client;
  engine::shared server;
  std::size_t split = 0;
  std::string client_plain;  // what the client received
  std::string server_plain;  // what the server received

  // Passes records both ways until neither side has any; the server's exceptions pass on.
  void pump(std::string to_server, std::string to_client = {}) {
    for (int round = 0; round < 20 && !(to_server.empty() && to_client.empty()); ++round) {
      std::string back;
      if (!to_server.empty()) feed(*server, to_server, split, server_plain, back);
      to_server.clear();
      to_client += back;
      back.clear();
      if (!to_client.empty()) feed(*client, to_client, split, client_plain, back);
      to_client.clear();
      to_server = back;
    }
  }

  void handshake() {
    client->handshake();
    request_queue hello;
    client->pending_send(hello, engine::Handshake);
    pump(take_bytes(hello));
  }

  // Sends from the client to the server, or back.
  void to_server(const std::string& data) { pump(encrypted(*client, data)); }
  void to_client(const std::string& data) { pump({}, encrypted(*server, data)); }
};

// A client connection to 127.0.0.1 for one engine.
class tcp_connection {
 public:
  explicit tcp_connection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("unable to connect to port " + std::to_string(port));
  }
  explicit tcp_connection(int accepted) : fd_(accepted) {}
  ~tcp_connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  tcp_connection(const tcp_connection&) = delete;
  tcp_connection& operator=(const tcp_connection&) = delete;

  int fd() const { return fd_; }

  void send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      at += static_cast<std::size_t>(n);
    }
  }

  // What arrives within 10 seconds; empty when the peer has closed or nothing came.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // Runs `e`'s handshake over the connection: done, failed or the peer gone.
  void handshake(engine& e, bool client) {
    if (client) {
      e.handshake();
      request_queue hello;
      e.pending_send(hello, engine::Handshake);
      send(take_bytes(hello));
    }
    for (int round = 0; round < 50 && !e.handshake_done() && !e.handshake_fail(); ++round) {
      const std::string records = receive();
      if (records.empty()) return;
      std::string back;
      feed(e, records, 0, plain_, back);
      send(back);
    }
  }

  // Sends `data` through `e` and returns the plain data received once `expected` bytes came
  // (or the peer closed, or nothing more came).
  std::string exchange(engine& e, const std::string& data, std::size_t expected) {
    if (!data.empty()) send(encrypted(e, data));
    while (plain_.size() < expected && !e.peer_closed()) {
      const std::string records = receive();
      if (records.empty()) break;
      std::string back;
      feed(e, records, 0, plain_, back);
      send(back);
    }
    return std::exchange(plain_, std::string());
  }

 private:
  int fd_;
  std::string plain_;
};

}  // namespace kst_tls_testing

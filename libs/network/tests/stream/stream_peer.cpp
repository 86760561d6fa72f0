// A second process of the library for the stream tests: a listener of the library on
// 127.0.0.1:<port> (TLS with the given certificate and key) that echoes what every connection
// sends, until it is stopped. Once it listens it prints "listening <port>", the port it got
// for port 0.
//
//   kstnetwork-core-stream-peer <port> [<certificate> <key>]
#include <asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "network/setup/subsystems.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <port> [<certificate> <key>]\n", argv[0]);
    return 2;
  }
  using namespace network::stream;
  asio::io_context io;
  const network::tls::context::shared tls =
      argc == 4 ? network::tls::context::server(argv[2], argv[3], "", "", "") : nullptr;
  // One thread runs the io_context: the set is touched by the sockets' handlers only.
  std::set<sh_data_socket> connections;
  const on_connected_callback echo = [&connections](const sh_data_socket& socket) {
    const std::weak_ptr<data_socket> weak = socket;
    socket->set_on_recv_callback([weak](shared_data&& data) {
      if (const sh_data_socket s = weak.lock()) s->send(data);
      return true;
    });
    socket->set_on_disconnected_callback([weak, &connections](const std::string&) {
      if (const sh_data_socket s = weak.lock()) {
        s->close();
        connections.erase(s);
      }
    });
    connections.insert(socket);
    return true;
  };
  const sh_listen_socket listener = listen_socket::tcp(io, io, "127.0.0.1", argv[1], 0, tls, echo,
                                                       runtime::logging::SS_SOCKSERV, 16384, 8192, network::ip_v4_only);
  const std::string name = listener->get_local_name();
  std::printf("listening %s\n", name.substr(name.rfind(':') + 1).c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}

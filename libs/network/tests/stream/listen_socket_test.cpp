// Listeners: what their on-connected callback decides for plain and TLS connections, accepting
// that goes on after a refusal, closing with an accept outstanding (nothing restarts, the port
// closes about a second later) and the names of accepted sockets.
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/offline_resolver.h"
#include "logging/capture.h"
#include "network/setup/subsystems.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "stream/stream_fixture.h"
#include "tls/pki.h"

namespace {

using namespace kst_stream_testing;
using network::stream::data_socket;
using network::stream::listen_socket;
using network::stream::sh_data_socket;
using network::stream::sh_listen_socket;

unsigned short port_of(const sh_listen_socket& listener) {
  const std::string name = listener->get_name();
  return static_cast<unsigned short>(std::stoi(name.substr(name.rfind(':') + 1)));
}

asio::ip::tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A listener whose callback refuses the first connection and keeps and echoes the others.
struct refusing_listener {
  // Binding port "0" lets the system choose a free port. The callback's return value decides the
  // connection: false refuses it, true keeps it.
  refusing_listener(io_threads& io, const network::tls::context::shared& tls) {
    listener = listen_socket::tcp(
        io.io, io.io, "127.0.0.1", "0", 0, tls,
        [this](const sh_data_socket& s) {
          // The post-increment means only the first call sees 0 and refuses. The counter is atomic
          // because the callback runs on the io threads while the test reads it.
          if (calls++ == 0) return false;
          // The receive callback is stored in the socket, so it holds only a weak pointer. A
          // strong one would make the socket own itself and never be released.
          const std::weak_ptr<data_socket> weak = s;
          s->set_on_recv_callback([weak](network::stream::shared_data&& data) {
            if (const sh_data_socket socket = weak.lock()) socket->send(data);
            return true;
          });
          kept.push_back(s);
          return true;
        },
        runtime::logging::SS_SOCKSERV, 16384, 8192, network::ip_v4_only);
  }
  // The listener is closed before the kept sockets. This stops the accept handler from adding to
  // `kept` while it is being walked.
  ~refusing_listener() {
    listener->close();
    for (const sh_data_socket& s : kept) s->close();
  }

  std::atomic<int> calls{0};
  std::vector<sh_data_socket> kept;  // touched by the accept handler only, until the test ends
  sh_listen_socket listener;
};

// The listener refuses the first connection only. The refused client reads zero bytes with eof,
// which shows the server closed it. The next client is still accepted and gets its four bytes
// echoed, so the callback ran exactly twice.
TEST(ListenSocket, APlainConnectionRefusedByTheCallbackIsClosedAndAcceptingGoesOn) {
  io_threads io;
  refusing_listener server(io, nullptr);
  asio::io_context client_io;
  asio::ip::tcp::socket refused(client_io), kept(client_io);
  refused.connect(loopback(port_of(server.listener)));
  char byte;
  std::error_code error;
  // With an error code passed in, read_some returns 0 bytes and reports eof rather than throwing.
  EXPECT_EQ(refused.read_some(asio::buffer(&byte, 1), error), 0U);
  EXPECT_EQ(error, asio::error::eof) << "closed by the server";
  kept.connect(loopback(port_of(server.listener)));
  asio::write(kept, asio::buffer(std::string("echo")));
  std::string back(4, '\0');
  asio::read(kept, asio::buffer(back));
  EXPECT_EQ(back, "echo");
  EXPECT_EQ(server.calls, 2);
}

// With TLS, the callback runs only once the handshake is done. So each client first sees one
// connect, and the refused one then sees the server drop it.
TEST(ListenSocket, ATlsListenerCallsBackOnlyAfterTheHandshakeAndARefusalDisconnects) {
  const auto& pki = kst_tls_testing::test_pki::instance();
  io_threads io;
  refusing_listener server(
      io, network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", ""));
  const auto client = network::tls::context::client(runtime::lstr_t(""));
  std::vector<std::unique_ptr<recorder>> clients;
  std::vector<sh_data_socket> sockets;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<recorder>());
    recorder& r = *clients.back();
    sockets.push_back(data_socket::ssl(io.io, "127.0.0.1", std::to_string(port_of(server.listener)), 0, client,
                                       r.connected(), r.received_into(), r.disconnected(),
                                       runtime::logging::SS_SOCKCLI, 16384, 8192, network::ip_v4_only)
                          .get());
    // Each client must be through its handshake before the next one starts. That keeps the refusal
    // on client 0.
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; })) << "handshake " << i;
    // One at a time: the first connection is the one refused.
    if (i == 0) {
      ASSERT_TRUE(r.wait_disconnected());
      r.change([&] { EXPECT_EQ(r.disconnects, std::vector<std::string>{"connection aborted"}); });
    }
  }
  // "secure echo" is 11 bytes, so waiting for 11 received bytes means the whole echo has come
  // back.
  sockets[1]->send(text("secure echo"));
  ASSERT_TRUE(clients[1]->wait_received(11));
  EXPECT_EQ(clients[1]->received, "secure echo");
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    sockets[i]->close();
    // Under the recorder's lock, this drops the recorder's own reference to the socket, so the
    // socket can be destroyed when the test ends.
    clients[i]->change([&] { clients[i]->socket.reset(); });
  }
}

// A listener closed before any connection arrived must stop accepting, trace its end once, and
// leave no work keeping the io_context alive.
TEST(ListenSocket, ClosingStopsAcceptingForGood) {
  const auto stopped = std::chrono::steady_clock::now();
  {
    io_threads io;
    // This captures the server subsystem's trace lines, so the single "finished operations" line
    // can be checked at the end.
    kst_test::captured_lines log("CRIT,Socket/Server:TRACE3");
    const sh_listen_socket listener = listen_socket::tcp(io.io, io.io, "127.0.0.1", "0", 0, nullptr, {},
                                                         runtime::logging::SS_SOCKSERV, 1024, 8192,
                                                         network::ip_v4_only);
    const std::string name = listener->get_name();
    const unsigned short port = port_of(listener);
    listener->close();
    // A second close must be harmless. The log check below expects the finishing trace only once.
    listener->close();
    asio::io_context client_io;
    std::error_code refused;
    // Probes every 50 ms for up to 8 s until a connect is refused, because the port closes some
    // time after close().
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    do {
      asio::ip::tcp::socket probe(client_io);
      probe.connect(loopback(port), refused);
      if (!refused) std::this_thread::sleep_for(50ms);
    } while (!refused && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(refused, asio::error::connection_refused) << "the port is closed about a second after close";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Socket/Server tr3 " + name +
                                                    ": listening socket has finished operations"});
  }
  // Nothing was left to restart accepting: the io_context ran out of work at once, not when the
  // restart timer's ten seconds were over.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 9s);
}

TEST(ListenSocket, AcceptedSocketsAreNamedAsTheListenerSays) {
  use_offline_resolver();
  io_threads io;
  recorder r;
  const sh_listen_socket listener =
      listen_socket::tcp(io.io, io.io, "127.0.0.1", "0", 0, nullptr, r.connected(), runtime::logging::SS_SOCKSERV,
                         1024, 8192, network::ip_v4_only);
  const std::string numeric = listener->get_name();
  listener->use_bind_name(false);
  EXPECT_EQ(listener->get_name().rfind("tcp://", 0), 0U) << "the local name: scheme, host name and port";
  listener->use_bind_name(true);
  EXPECT_EQ(listener->get_name(), numeric);
  asio::io_context client_io;
  asio::ip::tcp::socket client(client_io);
  client.connect(loopback(port_of(listener)));
  ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
  r.change([&] {
    // An accepted socket is named after its peer. Here that peer is the client's own local port on
    // 127.0.0.1.
    EXPECT_EQ(r.socket->get_name(), "tcp://127.0.0.1:" + std::to_string(client.local_endpoint().port()));
    r.socket->close();
    r.socket.reset();
  });
  listener->close();
}

}  // namespace

// Data sockets against real peers on loopback: socat, OpenSSL's s_server and s_client, a python3
// ssl script for start-TLS and a second process of the library. One table of (peer, plain, TLS
// or start-TLS, how the connection ends) gives the events and texts each socket must report:
// exactly one disconnection (none after close), and its descriptor closed about a second after.
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "local_peer.h"
#include "network/setup/subsystems.h"
#include "network/strand/strand.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "socat.h"
#include "starttls_peer.h"
#include "stream/stream_fixture.h"
#include "tls/pki.h"
#include "temp_dir.h"
#include "tls_peers.h"

namespace {

using namespace kst_stream_testing;
using network::stream::data_socket;
using network::stream::sh_data_socket;
using kst_tls_testing::test_pki;

// How run opens the socket: mode::tls goes through data_socket::ssl, mode::starttls through
// data_socket::create with a client context but in the clear, and mode::plain through
// data_socket::tcp.
enum class mode { plain, tls, starttls };
// What run does once the exchange is over: we_close calls close on the socket, peer_killed calls
// the peer's kill, and peer_closes does nothing because the peer ends the connection itself.
enum class ending { we_close, peer_closes, peer_killed };
// Whether the connection must come up first: a peer that resets at once may do so before the
// connect completes or after.
enum class coming_up { always, maybe, never };

// A running peer: its port, what ends it, and what keeps it alive.
struct peer {
  // The loopback port the socket under test connects to.
  unsigned short port = 0;
  // Keeps the listener or child process alive for as long as any copy of this peer exists. It is
  // null for "nobody listens", so no process is started there.
  std::shared_ptr<void> running;
  // Only library_process sets this. In the table, the only row ending in peer_killed starts its
  // peer through library_process.
  std::function<void()> kill;
};

// The shared_ptr<Process> converts to shared_ptr<void> but keeps Process's deleter. The object is
// therefore destroyed as its own type once the last peer copy goes.
template <class Process>
peer hold(std::shared_ptr<Process> process, unsigned short port) {
  return {port, process, {}};
}

// Starts a socat listener of the given kind and keeps it alive beside its port.
peer socat(kst_testing::socat_listener_t::kind_t kind) {
  auto s = std::make_shared<kst_testing::socat_listener_t>(kind);
  return hold(s, s->port());
}

// Starts an OpenSSL server with the given certificate and key. The version string is "1.2", "1.3"
// or empty, as the table passes it.
peer s_server(const std::string& version, const kst_tls_testing::server_files& files) {
  auto s = std::make_shared<kst_testing::tls_server_t>(kst_testing::tls_server_t::kind_t::openssl,
                                                         kst_testing::tls_peer_options_t{files.certificate, files.key,
                                                                                          version, {}});
  return hold(s, s->port());
}

// Runs a second process of the library listening on port "0". When tls is set, it is also given
// the good certificate and key.
peer library_process(bool tls) {
  std::vector<std::string> argv = {KST_STREAM_PEER, "0"};
  if (tls) {
    argv.push_back(test_pki::instance().good.certificate);
    argv.push_back(test_pki::instance().good.key);
  }
  // Bundles the temp dir with the child. Members are built in order and destroyed in reverse, so
  // the dir holding the output file exists before the process starts and after it is gone.
  struct started_t {
    kst_testing::temp_dir_t dir{"kst-stream-peer"};
    kst_testing::child_process_t process;
  };
  auto started = std::make_shared<started_t>();
  kst_testing::child_process_t::options_t options;
  // The child's output goes to a file, and wait_for_port_line reads the listening port from it.
  options.output_file = started->dir / "output";
  started->process = kst_testing::child_process_t(argv, options);
  peer p = hold(started, kst_testing::wait_for_port_line("the library's peer", started->process, options.output_file));
  // Capturing started by shared_ptr keeps the process object alive inside kill, whatever becomes
  // of the peer's copy.
  p.kill = [started] { started->process.signal(SIGKILL); };
  return p;
}

// One table row. An empty send sends nothing and an empty received waits for no data. An empty
// disconnects skips the wait and expects none reported, and an empty cipher skips the TLS checks.
struct peer_case {
  const char* name;
  std::function<peer()> start;
  mode how;
  ending end;
  // Only the socat reset row uses maybe and only the refused and expired rows use never. Those
  // rows wait for the disconnection instead of a connect.
  coming_up up = coming_up::always;
  std::string send = {};
  std::string received = {};                  // what must come back
  std::vector<std::string> disconnects = {};  // the reasons reported, in order
  bool invalid_certificate = false;
  std::string cipher = {};  // the protocol the TLS connection must use
};

class DataSocketPeers : public testing::Test {
 protected:
  // A client that checks the server against the test CA (and the host name "localhost").
  static network::tls::context::shared validating() {
    // The trust list holds only the test CA. An expired certificate signed by it must therefore
    // still be reported as invalid.
    network::tls::certificate_list_t trusted;
    trusted.insert(test_pki::instance().ca.certificate);
    return network::tls::context::client(nullptr, trusted, runtime::lstr_t(""));
  }

  // Runs one row on fresh io threads and a fresh recorder. It then checks the events and texts,
  // and that the descriptor count returns to what it was before the socket.
  void run(const peer_case& c) {
    SCOPED_TRACE(c.name);
    const peer p = c.start();
    io_threads io;
    recorder r;
    int handshakes = 0, invalid = 0;
    // Counted after the peer and the io threads exist, so only what the socket itself opens is
    // compared at the end.
    const int descriptors = open_descriptors();
    // Declared outside the block so it outlives the proxy and the TLS context built inside.
    sh_data_socket socket;
    {
      const auto tls = validating();
      network::stream::sh_data_socket_proxy proxy;
      if (c.how == mode::tls) {
        // The host is "localhost" so the certificate's name can be checked. The trailing numbers
        // are the read size (16384) and the chunk limit (8192), as data_socket_test's cases show.
        proxy = data_socket::ssl(io.io, "localhost", std::to_string(p.port), 0, tls, r.connected(), r.received_into(),
                                 r.disconnected(), runtime::logging::SS_SOCKCLI, 16384, 8192, network::ip_v4_only);
      } else if (c.how == mode::starttls) {
        // In the clear until it is asked to switch, with the context for then.
        const network::detail::stream_endpoints_variant target(
            std::in_place_index<0>, asio::ip::make_address("127.0.0.1"), p.port);
        // The plain-text client context here is only for the later switch. The socket starts
        // unencrypted until ssl_handshake is called.
        proxy = data_socket::create(std::make_shared<network::strand>(io.io), target,
                                    network::tls::context::client(runtime::lstr_t("")), false, r.connected(),
                                    r.received_into(), r.disconnected(), runtime::logging::SS_SOCKCLI, 16384, 8192);
      } else {
        proxy = data_socket::tcp(io.io, "127.0.0.1", std::to_string(p.port), 0, r.connected(), r.received_into(),
                                 r.disconnected(), runtime::logging::SS_SOCKCLI, 16384, 8192, network::ip_v4_only);
      }
      socket = proxy.get();
      // Both callbacks count under the recorder's lock, because they run on io threads while the
      // test thread reads the counts.
      socket->set_on_invalid_cert_callback([&] { r.change([&] { ++invalid; }); });
      socket->set_on_handshake_callback([&] { r.change([&] { ++handshakes; }); });
    }
    // always requires exactly one connect. Otherwise the disconnection comes first, and for never
    // no connect may have been reported before it.
    if (c.up == coming_up::always) {
      ASSERT_TRUE(r.wait([&] { return r.connects == 1; })) << "not connected";
    } else {
      ASSERT_TRUE(r.wait_disconnected());
      if (c.up == coming_up::never) {
        r.change([&] { EXPECT_EQ(r.connects, 0); });
      }
    }
    if (!c.cipher.empty()) {
      EXPECT_EQ(socket->used_cipher().substr(0, c.cipher.size()), c.cipher);
      EXPECT_EQ(socket->get_name().substr(0, 6), "ssl://");
    }
    // "A" goes out in the clear, then STARTTLS is sent and the handshake starts, then "B" and
    // "END" go out over TLS. The python peer answers with what it saw in each phase, as the row's
    // received string shows.
    if (c.how == mode::starttls) {
      socket->send(text("A\r\n"));
      socket->ssl_handshake(text("STARTTLS\r\n"));
      socket->send(text("B\r\n"));
      socket->send(text("END\r\n"));
    } else if (!c.send.empty()) {
      socket->send(text(c.send));
    }
    if (!c.received.empty()) {
      // Waits for as many bytes as expected. On failure it prints what did arrive.
      ASSERT_TRUE(r.wait_received(c.received.size())) << r.received;
    }
    // Close comes before any disconnection wait. Every we_close row expects no disconnect
    // reported, so close must stay silent.
    if (c.end == ending::we_close) socket->close();
    if (c.end == ending::peer_killed) p.kill();
    if (!c.disconnects.empty()) {
      ASSERT_TRUE(r.wait_disconnected());
    }
    // A fixed pause so a second disconnection or a stray byte would already be recorded when
    // compared.
    std::this_thread::sleep_for(200ms);  // anything late would show now
    r.change([&] {
      EXPECT_EQ(r.received, c.received);
      EXPECT_EQ(r.disconnects, c.disconnects);
      EXPECT_EQ(invalid, c.invalid_certificate ? 1 : 0);
      // Only start-TLS rows call ssl_handshake, so exactly one handshake callback there and none
      // elsewhere.
      EXPECT_EQ(handshakes, c.how == mode::starttls ? 1 : 0);
      if (c.how == mode::starttls) {
        EXPECT_EQ(socket->get_name().substr(0, 6), "ssl://");
      }
      // Drops the recorder's own reference, under its lock, so the socket's last owner is the
      // local below.
      r.socket.reset();
    });
    socket->close();
    // Releasing the last reference lets the socket close its descriptor. wait_descriptors returns
    // the count once it falls back.
    socket.reset();
    // Timed from the last release, for the limit below.
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_descriptors(descriptors), descriptors);
    // The close waits for the socket's last handler, looking once a second: a few looks, even
    // on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 20s) << "the descriptor is closed about a second later";
  }
};

TEST_F(DataSocketPeers, EventsAndTextsOfEveryPeerAndEnding) {
  using kind = kst_testing::socat_listener_t::kind_t;
  const auto& pki = test_pki::instance();
  // Rows run in order, each with its own peer. On a refused connection no process runs, and only
  // its free port is used.
  const std::vector<peer_case> cases = {
      {.name = "socat echo, we close", .start = [] { return socat(kind::echo); }, .how = mode::plain,
       .end = ending::we_close, .send = "ping", .received = "ping"},
      {.name = "socat closes at once", .start = [] { return socat(kind::close); }, .how = mode::plain,
       .end = ending::peer_closes, .disconnects = {"connection aborted"}},
      {.name = "socat resets at once", .start = [] { return socat(kind::reset); }, .how = mode::plain,
       .end = ending::peer_closes, .up = coming_up::maybe, .disconnects = {"connection reset by peer"}},
      {.name = "nobody listens", .start = [] { return peer{kst_testing::free_tcp_port(), nullptr, {}}; },
       .how = mode::plain, .end = ending::peer_closes, .up = coming_up::never, .disconnects = {"connection refused"}},
      {.name = "s_server TLS 1.2, we close", .start = [&] { return s_server("1.2", pki.good); }, .how = mode::tls,
       .end = ending::we_close, .send = "hello\n", .received = "olleh\n", .cipher = "TLSv1.2"},
      {.name = "s_server TLS 1.3, we close", .start = [&] { return s_server("1.3", pki.good); }, .how = mode::tls,
       .end = ending::we_close, .send = "hello\n", .received = "olleh\n", .cipher = "TLSv1.3"},
      {.name = "s_server with an expired certificate", .start = [&] { return s_server("", pki.expired); },
       .how = mode::tls, .end = ending::peer_closes, .up = coming_up::never, .disconnects = {"invalid certificate"},
       .invalid_certificate = true},
      {.name = "the library's process, plain, killed", .start = [] { return library_process(false); },
       .how = mode::plain, .end = ending::peer_killed, .send = "echo", .received = "echo",
       .disconnects = {"connection aborted"}},
      {.name = "the library's process, TLS, we close", .start = [] { return library_process(true); },
       .how = mode::tls, .end = ending::we_close, .send = "secure echo", .received = "secure echo",
       .cipher = "TLSv1.3"},
      {.name = "python start-TLS server, ends with its close notification",
       .start =
           [&] {
             // A python ssl script taking the good certificate and key. It reads in the clear
             // until STARTTLS, then over TLS, and closes with a close notification.
             auto s = std::make_shared<kst_testing::starttls_peer_t>(pki.good.certificate, pki.good.key);
             return hold(s, s->port());
           },
       .how = mode::starttls, .end = ending::peer_closes,
       .received = "clear=b'A\\r\\nSTARTTLS\\r\\n'|tls=b'B\\r\\nEND\\r\\n'\r\n",
       .disconnects = {"connection aborted"}},
  };
  // A failing ASSERT in run returns only from run, so the remaining rows still run.
  for (const peer_case& c : cases) run(c);
}

// The server side: OpenSSL's client against a TLS listener of the library, which echoes what
// arrives and closes once it has it all.
TEST_F(DataSocketPeers, ATlsListenerServesOpensslClients) {
  const auto& pki = test_pki::instance();
  // A server context from the good certificate and key, shared by both versions' listeners.
  const auto tls = network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  // Each version gets its own io threads, recorder and listener, so nothing carries over between
  // the two.
  for (const std::string version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    io_threads io;
    recorder r;
    std::string cipher;
    const std::string input = "from the client " + version + "\n";
    // Port "0" lets the system choose; the chosen port is read back from the listener's name.
    const auto listener = network::stream::listen_socket::tcp(
        io.io, io.io, "127.0.0.1", "0", 0, tls,
        [&](const sh_data_socket& s) {
          // The callback is stored in the socket itself, so it holds only a weak pointer and does
          // not keep its own socket alive.
          const std::weak_ptr<data_socket> weak = s;
          s->set_on_recv_callback([&, weak](network::stream::shared_data&& data) {
            const std::string bytes = bytes_of(std::move(data));
            r.change([&] { r.received += bytes; });
            const sh_data_socket socket = weak.lock();
            socket->send(text(bytes));
            bool all = false;
            // The whole input has come once the received length reaches the input's. Only then is
            // the closing buffer queued behind the echo.
            r.change([&] { all = r.received.size() >= input.size(); });
            // Closed once the echo has been written: the client ends then.
            if (all)
              socket->send(network::stream::data_buffer::create(std::function<void()>([weak] {
                if (const sh_data_socket s = weak.lock()) s->close();
              })));
            return true;
          });
          s->set_on_disconnected_callback(r.disconnected());
          r.change([&] {
            ++r.connects;
            r.socket = s;
            // Read when the connection is accepted, after the handshake. It must start "TLSv1.2"
            // or "TLSv1.3" to match the client's version.
            cipher = s->used_cipher();
          });
          return true;
        },
        runtime::logging::SS_SOCKSERV, 16384, 8192, network::ip_v4_only);
    const std::string name = listener->get_name();
    // The port follows the last colon of the name, e.g. "…:40123" gives 40123.
    const auto port = static_cast<unsigned short>(std::stoi(name.substr(name.rfind(':') + 1)));
    // The OpenSSL client sends input at the given version and returns what it printed. The echo
    // must appear in that output.
    const kst_testing::tls_client_result_t client = kst_testing::run_tls_client(
        kst_testing::tls_server_t::kind_t::openssl, port, input, {"", "", version, {}});
    EXPECT_NE(client.output.find(input), std::string::npos) << client.output;
    r.change([&] {
      EXPECT_EQ(r.connects, 1);
      EXPECT_EQ(r.received, input);
      EXPECT_EQ(r.socket->get_name().substr(0, 6), "ssl://");
      EXPECT_EQ(cipher.substr(0, 7), "TLSv" + version);
      r.socket.reset();
    });
    // Closed inside the loop, before the io threads and recorder of this iteration go out of
    // scope.
    listener->close();
  }
}

}  // namespace

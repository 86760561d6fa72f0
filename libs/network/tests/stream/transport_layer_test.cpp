// The transport layer: its events and names over a connection's life (connected, refused,
// ended by the peer or by the layer, adopted), the idle timer, the statistics of closed and
// live connections, start-TLS in both directions against a python3 ssl script (also from the
// connected event, on many connections at once), and the size it gives the network core's
// object report.
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "network/requests/request_queue.h"
#include "network/tls/context.h"
#include "network/transport/transport_layer.h"
#include "socat.h"
#include "starttls_peer.h"
#include "stream/stream_fixture.h"
#include "tls/pki.h"

namespace {

using namespace kst_stream_testing;
using network::request_queue;
using network::transport_layer;

// The subscriber: every event as a line, and the bytes received.
class events : public network::transport_layer_events {
 public:
  // Records the line first, then runs on_up only when the connect succeeded; on_up therefore runs
  // inside the layer's connected event, on whichever io thread delivered it.
  void on_connected(bool ok, const std::string& reason) override {
    record("connected " + std::string(ok ? "true" : "false") + " '" + reason + "'");
    if (ok && on_up) on_up();
  }
  void on_disconnected(const std::string& reason) override { record("disconnected '" + reason + "'"); }
  // The bytes are appended under the recorder's lock, but on_data runs after change() has
  // returned, so a handler may call back into the layer (as the adopted start-TLS test does)
  // without holding that lock.
  void on_received(request_queue& data) override {
    std::string bytes;
    data.copy(bytes);
    r.change([&] { r.received += bytes; });
    if (on_data) on_data(bytes);
  }
  void on_notify() override { record("notify"); }

  // The event lines share the recorder's mutex and condition variable, so wait_lines, wait_end and
  // seen all see a line as soon as it is recorded.
  void record(const std::string& line) {
    r.change([&] { lines.push_back(line); });
  }
  bool wait_lines(std::size_t n) {
    return r.wait([&] { return lines.size() >= n; });
  }
  // Waits for the end of the connection: its failed connect or its disconnection.
  bool wait_end() {
    // rfind(prefix, 0) == 0 is a starts-with test: "connected false 'connection refused'" and
    // "disconnected 'bye'" both end the wait, while "connected true ''" does not.
    return r.wait([&] {
      return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("disconnected ", 0) == 0 || line.rfind("connected false ", 0) == 0;
      });
    });
  }
  // A copy taken under the lock, so a test compares it while the io threads may still be adding
  // lines.
  std::vector<std::string> seen() {
    std::vector<std::string> copy;
    r.change([&] { copy = lines; });
    return copy;
  }

  // Guards the lines as well as its own received bytes.
  recorder r;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> on_data;
  std::function<void()> on_up;  // called from a successful on_connected
};

// Builds the variant's first alternative from an address and a port, always on 127.0.0.1.
network::detail::stream_endpoints_variant target(unsigned short port) {
  return network::detail::stream_endpoints_variant(std::in_place_index<0>, asio::ip::make_address("127.0.0.1"), port);
}

// Wraps the string's bytes in a request queue with an empty completion callback.
request_queue requests(const std::string& bytes) {
  return request_queue::request::create_cloned(bytes.data(), static_cast<unsigned>(bytes.size()), {});
}

// The subscriber is in place before the test calls any connect or attach, so the first event is
// recorded too.
std::shared_ptr<transport_layer> layer_for(io_threads& io, const std::shared_ptr<events>& subscriber,
                                           network::transport_layer_options options = {}) {
  const std::shared_ptr<transport_layer> layer = transport_layer::create(io.io, options);
  layer->subscribe(subscriber);
  return layer;
}

// Follows one layer through three connections: echoed, ended by the peer, and refused. The event
// lines accumulate across all three.
TEST(TransportLayer, EventsAndNamesOverAConnectionsLife) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  const auto subscriber = std::make_shared<events>();
  const auto layer = layer_for(io, subscriber);
  EXPECT_EQ(layer->get_name(), "<unbound>");
  EXPECT_EQ(layer->creation_timestamp().value.ticks, 0);
  layer->async_connect(target(echo.port()));
  ASSERT_TRUE(subscriber->wait_lines(1));
  const std::string name = "tcp://127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(layer->get_name(), name);
  EXPECT_NE(layer->creation_timestamp().value.ticks, 0);
  int done = 0;
  layer->async_send(requests("ping"), [&] { subscriber->r.change([&] { ++done; }); });
  ASSERT_TRUE(subscriber->r.wait_received(4));
  // The send's callback ran on an io thread, so its count is read under the recorder's lock.
  subscriber->r.change([&] { EXPECT_EQ(done, 1); });
  layer->disconnect("bye");
  // A second disconnect adds no event; the list below holds only 'bye'.
  layer->disconnect("again");
  EXPECT_EQ(layer->get_name(), name + "/dead");
  EXPECT_EQ(subscriber->seen(), (std::vector<std::string>{"connected true ''", "disconnected 'bye'"}));
  // This layer has no socket now, so this callback must not run; that is checked at the end, after
  // the later connections.
  layer->async_send(requests("nowhere"), [&] { ++done; });
  layer->reset_name();
  EXPECT_EQ(layer->get_name(), "<unbound>");

  // The same layer connects again, and the peer ends this connection.
  kst_testing::socat_listener_t closing(kst_testing::socat_listener_t::kind_t::close);
  // Four lines: the two from the first connection, then this one's connect and its end, which the
  // closing peer causes with reason 'connection aborted'.
  layer->async_connect(target(closing.port()));
  ASSERT_TRUE(subscriber->wait_lines(4));
  EXPECT_EQ(subscriber->seen(), (std::vector<std::string>{"connected true ''", "disconnected 'bye'",
                                                          "connected true ''", "disconnected 'connection aborted'"}));

  // A connection that never comes up is reported as a failed connect.
  layer->async_connect(target(kst_testing::free_tcp_port()));
  ASSERT_TRUE(subscriber->wait_lines(5));
  EXPECT_EQ(subscriber->seen().back(), "connected false 'connection refused'");
  EXPECT_EQ(layer->get_name(), "unconnected/dead");
  subscriber->r.change([&] { EXPECT_EQ(done, 1) << "nothing is sent without a socket"; });
}

// attach takes the variant's second alternative, a shared asio socket already accepted, so no
// connected event is raised, only the end.
TEST(TransportLayer, AnAdoptedSocketReportsOnlyItsEnd) {
  io_threads io;
  loopback_connection connection(io.io);
  asio::ip::tcp::socket& client = connection.client;
  const auto subscriber = std::make_shared<events>();
  const auto layer = layer_for(io, subscriber);
  layer->attach(network::stream_socket_ptrs_variant(std::in_place_index<1>, connection.accepted));
  // The adopted socket's remote end is the test's client, so the name carries the client's local
  // port.
  EXPECT_EQ(layer->get_name(), "tcp://127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  asio::write(client, asio::buffer(std::string("adopted")));
  ASSERT_TRUE(subscriber->r.wait_received(7));
  client.close();
  ASSERT_TRUE(subscriber->wait_lines(1));
  EXPECT_EQ(subscriber->seen(), std::vector<std::string>{"disconnected 'connection aborted'"});
}

// Thirty sends 100 ms apart last about 3 s, three times the 1 s time-out. Each step waits for its
// own echo (i + 1 bytes in all), so data is received every 100 ms.
TEST(TransportLayer, TheIdleTimerEndsASilentConnectionOnly) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  // Received data keeps the connection: an echo every 100 ms for three times the time-out.
  {
    network::transport_layer_options options;
    options.idle_timeout = runtime::timegap_t(1, 0);
    const auto subscriber = std::make_shared<events>();
    const auto layer = layer_for(io, subscriber, options);
    layer->async_connect(target(echo.port()));
    ASSERT_TRUE(subscriber->wait_lines(1));
    for (int i = 0; i < 30; ++i) {
      layer->async_send(requests("k"), {});
      ASSERT_TRUE(subscriber->r.wait_received(i + 1));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(subscriber->seen().size(), 1U) << "still connected";
    // Then silence: the layer ends it with an empty reason.
    ASSERT_TRUE(subscriber->wait_lines(2));
    EXPECT_EQ(subscriber->seen().back(), "disconnected ''");
  }
  // The infinite time-out stops a running timer.
  {
    network::transport_layer_options options;
    options.idle_timeout = runtime::timegap_t(1, 0);
    const auto subscriber = std::make_shared<events>();
    const auto layer = layer_for(io, subscriber, options);
    layer->async_connect(target(echo.port()));
    ASSERT_TRUE(subscriber->wait_lines(1));
    // The following 2.5 s sleep passes the former 1 s time-out by 1.5 s, yet only the connected
    // line must be there.
    layer->set_idle_timeout(runtime::timegap_t::infinite());
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(subscriber->seen().size(), 1U);
    layer->disconnect("done");
  }
}

// A socket in a TLS handshake holds itself; once replaced, its end must not end its successor.
TEST(TransportLayer, AReplacedSocketsEndDoesNotReachTheLayer) {
  // The silent server accepts but never answers, so the TLS handshake stays open until the layer
  // moves to the echo peer.
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  asio::io_context peer_io;
  asio::ip::tcp::acceptor silent_server(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto subscriber = std::make_shared<events>();
  network::transport_layer_options options;
  options.ssl_context = network::tls::context::client(runtime::lstr_t(""));
  const auto layer = layer_for(io, subscriber, options);
  layer->async_connect(target(silent_server.local_endpoint().port()));
  asio::ip::tcp::socket silent(peer_io);
  silent_server.accept(silent);
  ASSERT_TRUE(subscriber->wait_lines(1));
  // The request queue is empty, so nothing is sent in the clear before the handshake starts.
  layer->ssl_handshake(request_queue(), {});
  char hello[1];
  // Reading one byte proves the handshake's first bytes left the old socket before it is replaced.
  asio::read(silent, asio::buffer(hello));  // the handshake has begun and waits for an answer

  layer->async_connect(target(echo.port()));
  ASSERT_TRUE(subscriber->wait_lines(2));
  // Closing the silent end ends the replaced socket; no disconnected line may follow, and the ping
  // must still be echoed through the new socket.
  silent.close();
  std::this_thread::sleep_for(200ms);  // the first socket's end would show now
  layer->async_send(requests("ping"), {});
  ASSERT_TRUE(subscriber->r.wait_received(4));
  EXPECT_EQ(subscriber->seen(), (std::vector<std::string>{"connected true ''", "connected true ''"}));
  EXPECT_EQ(layer->get_name(), "tcp://127.0.0.1:" + std::to_string(echo.port()));
  layer->disconnect("done");
}

TEST(TransportLayer, StatisticsCountClosedAndLiveConnections) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  const auto subscriber = std::make_shared<events>();
  const auto layer = layer_for(io, subscriber);
  for (int round = 1; round <= 2; ++round) {
    layer->async_connect(target(echo.port()));
    ASSERT_TRUE(subscriber->wait_lines(2 * round - 1));
    layer->async_send(requests(std::string(100, 's')), {});
    ASSERT_TRUE(subscriber->r.wait_received(100 * round));
    if (round == 1) layer->disconnect("next");
  }
  network::socket_stat_t stat;
  layer->get_stat(stat);
  EXPECT_EQ(stat.sent_bytes, 200U);
  EXPECT_EQ(stat.recv_bytes, 200U);
  EXPECT_EQ(stat.sent_blocks, 2U);
  // The echo may come back in more pieces than were sent, so only a lower bound holds.
  EXPECT_GE(stat.recv_blocks, 2U);
  layer->disconnect("done");
}

// Without ssl_context in the options, ssl_handshake throws at once, from the calling thread.
TEST(TransportLayer, StartTlsNeedsAContextOfItsOwner) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  const auto subscriber = std::make_shared<events>();
  const auto layer = layer_for(io, subscriber);
  layer->async_connect(target(echo.port()));
  ASSERT_TRUE(subscriber->wait_lines(1));
  try {
    layer->ssl_handshake(requests("STARTTLS\r\n"), {});
    ADD_FAILURE() << "no exception";
  } catch (const exceptions_namespace::network_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to do ssl handshake because of no ssl context provided");
  }
  layer->disconnect("done");
}

// "A" goes in the clear, STARTTLS is sent in the clear by ssl_handshake, and "B" and "END" go over
// TLS. The peer answers with both parts, and that answer is checked on both sides.
TEST(TransportLayer, StartTlsAsTheClient) {
  const auto& pki = kst_tls_testing::test_pki::instance();
  kst_testing::starttls_peer_t server(pki.good.certificate, pki.good.key);
  io_threads io;
  const auto subscriber = std::make_shared<events>();
  network::transport_layer_options options;
  options.ssl_context = network::tls::context::client(runtime::lstr_t(""));
  const auto layer = layer_for(io, subscriber, options);
  layer->async_connect(target(server.port()));
  ASSERT_TRUE(subscriber->wait_lines(1));
  layer->async_send(requests("A\r\n"), {});
  int taken = 0;
  // The handshake's callback is recorded as a line, so its place among the events is checked:
  // after connected, before notify.
  layer->ssl_handshake(requests("STARTTLS\r\n"), [&] { subscriber->record("taken " + std::to_string(++taken)); });
  layer->async_send(requests("B\r\nEND\r\n"), {});
  ASSERT_TRUE(subscriber->wait_lines(4));
  const std::string answer = "clear=b'A\\r\\nSTARTTLS\\r\\n'|tls=b'B\\r\\nEND\\r\\n'";
  // Plus two for the "\r\n" that ends the peer's answer.
  ASSERT_TRUE(subscriber->r.wait_received(answer.size() + 2));
  EXPECT_EQ(subscriber->r.received, answer + "\r\n");
  EXPECT_EQ(subscriber->seen(), (std::vector<std::string>{"connected true ''", "taken 1", "notify",
                                                          "disconnected 'connection aborted'"}));
  EXPECT_EQ(layer->get_name().substr(0, 6), "ssl://");
  EXPECT_EQ(server.finish(), answer);
}

// A caller may start TLS from the connected event itself, while the socket's own start after
// that event still has to run: every connection makes exactly one handshake, whichever io
// thread takes which step first. Side by side, 200 connections leave that order to the
// threads; one after another, the event waits until the start-TLS job has switched the
// connection, so that the socket's start always comes after it.
TEST(TransportLayer, StartTlsFromTheConnectedEventOnEveryConnection) {
  // Two passes: in the first, all 200 connects start together; in the second, each connection is
  // started and checked before the next begins.
  constexpr unsigned k_connections = 200;
  const auto& pki = kst_tls_testing::test_pki::instance();
  const std::string answer = "clear=b'STARTTLS\\r\\n'|tls=b'END\\r\\n'";
  const std::vector<std::string> expected{"connected true ''", "notify", "disconnected 'connection aborted'"};
  for (const bool side_by_side : {true, false}) {
    SCOPED_TRACE(side_by_side ? "side by side" : "one after another");
    kst_testing::starttls_peer_t server(pki.good.certificate, pki.good.key, k_connections);
    io_threads io;
    network::transport_layer_options options;
    options.ssl_context = network::tls::context::client(runtime::lstr_t(""));
    std::vector<std::shared_ptr<events>> subscribers;
    std::vector<std::shared_ptr<transport_layer>> layers;
    for (unsigned i = 0; i < k_connections; ++i) {
      subscribers.push_back(std::make_shared<events>());
      layers.push_back(layer_for(io, subscribers.back(), options));
      // A weak pointer, so the callback neither keeps the layer alive nor acts on one that has
      // gone.
      subscribers.back()->on_up = [layer = std::weak_ptr<transport_layer>(layers.back()), side_by_side] {
        const auto up = layer.lock();
        if (!up) return;
        up->ssl_handshake(requests("STARTTLS\r\n"), {});
        up->async_send(requests("END\r\n"), {});
        if (side_by_side) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (up->get_name(true, false, true).rfind("ssl://", 0) != 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
      };
    }
    unsigned lost = 0;
    for (unsigned i = 0; i < k_connections; ++i) {
      // In the first pass, every connect is issued at i == 0, and the loop then only waits for
      // each connection's end in turn.
      if (side_by_side && i == 0) {
        for (const auto& layer : layers) layer->async_connect(target(server.port()));
      } else if (!side_by_side) {
        layers[i]->async_connect(target(server.port()));
      }
      events& e = *subscribers[i];
      ASSERT_TRUE(e.wait_end()) << "connection " << i;
      std::string received;
      e.r.change([&] { received = e.r.received; });
      const std::vector<std::string> seen = e.seen();
      // A connection passes only with exactly the three expected events and the exact answer;
      // otherwise it counts as lost.
      if (seen == expected && received == answer + "\r\n") continue;
      // Only the first lost connection is described, to keep a mass failure short.
      if (lost++ == 0) {
        std::string lines;
        for (const std::string& line : seen) lines += " [" + line + "]";
        ADD_FAILURE() << "connection " << i << " received '" << received << "', events" << lines;
      }
    }
    EXPECT_EQ(lost, 0u) << "of " << k_connections;
    // The server's first failure, or the first answer it gave.
    EXPECT_EQ(server.finish(), answer);
  }
}

// The layer is the TLS server here: the starttls peer connects as the client, and the accepted
// socket is adopted.
TEST(TransportLayer, StartTlsAsTheServerOfAnAdoptedSocket) {
  const auto& pki = kst_tls_testing::test_pki::instance();
  io_threads io;
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  kst_testing::starttls_peer_t client(acceptor.local_endpoint().port());
  auto accepted = std::make_shared<asio::ip::tcp::socket>(io.io);
  acceptor.accept(*accepted);
  const auto subscriber = std::make_shared<events>();
  network::transport_layer_options options;
  options.ssl_context = network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  const auto layer = layer_for(io, subscriber, options);
  // Set before attach so the first bytes are not missed. Each message is compared whole, so the
  // test relies on "STARTTLS\r\n" and "hello\r\n" each arriving in one receive.
  subscriber->on_data = [&](const std::string& bytes) {
    // "OK" is passed to ssl_handshake, so the client gets it in the clear before TLS starts;
    // "world" then goes back over TLS.
    if (bytes == "STARTTLS\r\n") layer->ssl_handshake(requests("OK\r\n"), {});
    if (bytes == "hello\r\n") layer->async_send(requests("world\r\n"), {});
  };
  layer->attach(network::stream_socket_ptrs_variant(std::in_place_index<1>, accepted));
  EXPECT_EQ(client.finish(), "clear=b'OK\\r\\n'|tls=b'world\\r\\n'");
  ASSERT_TRUE(subscriber->wait_lines(2));
  // No connected line, because the socket was adopted.
  EXPECT_EQ(subscriber->seen(), (std::vector<std::string>{"notify", "disconnected 'connection aborted'"}));
}

TEST(TransportLayer, ItsSizeIsTheNetworkCoresInputBuffer) {
  unsigned reported = 0;
  // request reports each label with its size. If the input buffer's label never comes, reported
  // stays 0 and the next check fails unless object_size is 0.
  network::object_sizes::request([&](const char* label, unsigned size) {
    if (std::string(label) == "KSCP: input buffer") reported = size;
  });
  EXPECT_EQ(reported, transport_layer::object_size());
  EXPECT_EQ(transport_layer::object_size(), sizeof(transport_layer));
}

}  // namespace

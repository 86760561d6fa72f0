// The factories of data sockets and listeners: their errors, the connect that starts only when
// the proxy goes (against a socat listener and a closed loopback port), the listeners' names and
// the traces of making and destroying sockets.
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "fuzz/offline_resolver.h"
#include "logging/capture.h"
#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "network/strand/strand.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "runtime/logging/logger.h"
#include "socat.h"
#include "stream/stream_fixture.h"

namespace {

using namespace kst_stream_testing;
using network::stream::data_socket;
using network::stream::listen_socket;
using network::stream::sh_data_socket;
using network::stream::sh_data_socket_proxy;
namespace logging = runtime::logging;

std::string port_text(unsigned short port) { return std::to_string(port); }

// Runs `make` and gives the text of what it raised (of the kind `Kind`), or "no exception".
template <class Kind>
std::string raised(const std::function<void()>& make) {
  // Kind::shell is caught first. Any other std::exception is prefixed "another kind: ", so a wrong
  // exception type fails the comparison with its text shown. Something that is not a
  // std::exception propagates out of the test.
  try {
    make();
  } catch (const typename Kind::shell& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("another kind: ") + e.what();
  }
  return "no exception";
}

// Each case makes a socket or listener from input it cannot use and compares the text thrown. The
// "bad address before missing context" case shows the address is checked before the missing TLS
// context.
TEST(StreamFactories, RefuseWhatTheyCannotUse) {
  io_threads run(1);
  asio::io_context& io = run.io;
  recorder r;
  const auto tls = network::tls::context::client(runtime::lstr_t(""));
  const logging::subsystem_t ss = logging::SS_SOCKCLI;
  using address_error = exceptions_namespace::net_address_format_exception;
  using parse_error = exceptions_namespace::spec_parse_error;
  using bug = exceptions_namespace::BUG_exception;
  struct refusal {
    const char* name;
    std::function<std::string()> make;
    std::string expected;  // the whole text, or its beginning when it ends in "..."
  };
  const std::vector<refusal> refusals = {
      {"empty spec", [&] { return raised<address_error>([&] { data_socket::tcp(io, "", 80, {}, {}, {}, ss, 1024, 8192); }); },
       "empty specification"},
      {"empty host", [&] { return raised<address_error>([&] { data_socket::tcp(io, "", "80", 80, {}, {}, {}, ss, 1024, 8192, network::ip_any); }); },
       "empty address"},
      {"empty TLS spec", [&] { return raised<address_error>([&] { data_socket::ssl(io, "", 443, tls, {}, {}, {}, ss, 1024, 8192); }); },
       "empty specification"},
      {"empty generic spec", [&] { return raised<address_error>([&] { data_socket::create(io, "", 80, tls, {}, {}, {}, ss, 1024, 8192); }); },
       "empty specification"},
      {"other protocol", [&] { return raised<parse_error>([&] { data_socket::tcp(io, "udp://127.0.0.1:5", 80, {}, {}, {}, ss, 1024, 8192); }); },
       "address \"udp://127.0.0.1:5\" contains unknown protocol"},
      {"unknown host", [&] { return raised<parse_error>([&] { data_socket::tcp(io, "no-such-host.invalid", "7", 80, {}, {}, {}, ss, 1024, 8192, network::ip_any); }); },
       "unable to parse IP address \"no-such-host.invalid:7\" because of ..."},
      {"TLS without context", [&] { return raised<bug>([&] { data_socket::ssl(io, "127.0.0.1", "7", 80, nullptr, {}, {}, {}, ss, 1024, 8192, network::ip_any); }); },
       "assertion failed: _ssl_ctx"},
      {"bad address before missing context", [&] { return raised<parse_error>([&] { data_socket::ssl(io, "no-such-host.invalid", "7", 80, nullptr, {}, {}, {}, ss, 1024, 8192, network::ip_any); }); },
       "unable to parse IP address \"no-such-host.invalid:7\" because of ..."},
      {"listener on unknown host", [&] { return raised<parse_error>([&] { listen_socket::tcp(io, io, "no-such-host.invalid", "", 7, nullptr, {}, ss, 1024, 8192, network::ip_any); }); },
       "unable to parse IP address \"no-such-host.invalid:7\" (\"no-such-host.invalid:\") because of ..."},
  };
  // The resolver is installed before any case runs, so every lookup of "no-such-host.invalid" goes
  // through it.
  use_offline_resolver();
  for (const refusal& c : refusals) {
    const std::string got = c.make();
    // An expectation ending in "..." is compared as a prefix. For example, "unable to parse IP
    // address \"no-such-host.invalid:7\" because of ..." keeps everything before the dots. Only
    // the reason text after "because of " may vary.
    if (c.expected.size() > 3 && c.expected.compare(c.expected.size() - 3, 3, "...") == 0) {
      const std::string head = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_EQ(got.substr(0, head.size()), head) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// While the proxy lives, the socket is neither open nor connected, stays named "unconnected" and
// reports no connect even after 200 ms. Only the proxy's destruction at the end of the block
// starts the connect.
TEST(StreamFactories, TheConnectStartsWhenTheProxyGoes) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads run;
  recorder r;
  sh_data_socket socket;
  {
    sh_data_socket_proxy proxy =
        data_socket::tcp(run.io, "tcp://127.0.0.1:" + port_text(echo.port()), 1, r.connected(), r.received_into(),
                         r.disconnected(), logging::SS_SOCKCLI, 1024, 8192);
    // get() hands out the socket itself, so it outlives the proxy and can be compared with the one
    // the connect callback delivers.
    socket = proxy.get();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(socket->is_open());
    EXPECT_EQ(socket->get_name(), "unconnected");
    EXPECT_EQ(r.connects, 0);
  }
  ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
  EXPECT_EQ(r.socket, socket);
  EXPECT_EQ(socket->get_name(), "tcp://127.0.0.1:" + port_text(echo.port()));
  socket->send(text("ping"));
  ASSERT_TRUE(r.wait_received(4));
  EXPECT_EQ(r.received, "ping");
  socket->close();
  // close() is called by the application, so no disconnect reaches the recorder afterwards.
  EXPECT_TRUE(r.disconnects.empty()) << "nothing reaches the application after close";
}

// After a move, only the proxy that holds the socket starts the connect when it goes. Destroying
// the moved-from proxy starts nothing. The extra 200 ms wait shows there is no second connect.
TEST(StreamFactories, AMovedFromProxyStartsNothingAndTheTargetConnectsOnce) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads run;
  recorder r;
  sh_data_socket socket;
  {
    sh_data_socket_proxy first = data_socket::tcp(run.io, "127.0.0.1", port_text(echo.port()), 1, r.connected(), {},
                                                  r.disconnected(), logging::SS_SOCKCLI, 1024, 8192, network::ip_any);
    socket = first.get();
    sh_data_socket_proxy second;
    second = std::move(first);
    {
      // This moves from `first` again after it was already moved into `second`. The resulting
      // empty proxy is destroyed at once.
      const sh_data_socket_proxy moved_from = std::move(first);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.connects, 0);
  }
  ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.connects, 1);
  socket->close();
  r.change([&] { r.socket.reset(); });
}

// The returned proxy is a temporary and is destroyed at the end of the statement. With nobody
// holding the socket, it goes too. Its descriptors are expected to return to the count taken
// before, and no callback ever runs.
TEST(StreamFactories, ASocketNobodyKeptGoesWithItsProxyAndReportsNothing) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads run;
  recorder r;
  const int descriptors = open_descriptors();
  data_socket::tcp(run.io, "127.0.0.1", port_text(echo.port()), 1, r.connected(), {}, r.disconnected(),
                   logging::SS_SOCKCLI, 1024, 8192, network::ip_any);
  EXPECT_EQ(wait_descriptors(descriptors), descriptors);
  std::this_thread::sleep_for(200ms);
  r.change([&] {
    EXPECT_EQ(r.connects, 0);
    EXPECT_TRUE(r.disconnects.empty());
  });
}

// free_tcp_port gives a port with no listener, so the connect is refused. The refusal must reach
// the callback, get_error and the log exactly once each.
TEST(StreamFactories, AClosedPortReportsTheSystemTextOnce) {
  io_threads run;
  recorder r;
  kst_test::captured_lines log("CRIT,Socket/Client:ERROR");
  const unsigned short port = kst_testing::free_tcp_port();
  sh_data_socket socket =
      data_socket::create(run.io, "127.0.0.1:" + port_text(port), 1, nullptr, r.connected(), r.received_into(),
                          r.disconnected(), logging::SS_SOCKCLI, 1024, 8192)
          .get();
  ASSERT_TRUE(r.wait_disconnected());
  // This extra wait gives a duplicate report time to arrive before the counts are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.disconnects, std::vector<std::string>{"connection refused"});
  EXPECT_EQ(r.connects, 0);
  EXPECT_EQ(socket->get_error(), "connection refused");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Socket/Client ERR unconnected: unable to connect to '127.0.0.1:" +
                                                  port_text(port) + "' because of connection refused"});
  socket->close();
}

// A connection its peer reset before it was adopted has no peer address any more: it is adopted
// all the same, and its end reported.
TEST(StreamFactories, AConnectionResetBeforeItsAdoptionReportsItsEnd) {
  io_threads run;
  loopback_connection connection(run.io);
  const auto& accepted = connection.accepted;
  // Linger on with a zero timeout makes close() send a reset rather than an orderly shutdown.
  connection.client.set_option(asio::socket_base::linger(true, 0));
  connection.client.close();
  std::error_code gone;
  // Polls for up to 500 × 10 ms = 5 s until the accepted socket can no longer give its peer
  // address, which shows the reset has arrived.
  for (int i = 0; i < 500 && !gone; ++i) {
    accepted->remote_endpoint(gone);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gone) << "the reset did not arrive";
  recorder r;
  sh_data_socket socket;
  // in_place_index<1> puts the accepted socket into the variant's second alternative. Creation
  // must not throw even though the peer address is gone.
  ASSERT_NO_THROW(socket = data_socket::create(std::make_shared<network::strand>(run.io),
                                               network::stream_socket_ptrs_variant(std::in_place_index<1>, accepted),
                                               nullptr, false, r.received_into(), r.disconnected(),
                                               logging::SS_SOCKCLI, 1024, 8192));
  ASSERT_TRUE(r.wait_disconnected());
  socket->close();
}

TEST(StreamFactories, ListenersTakeTheirNamesFromTheBoundEndpoint) {
  use_offline_resolver();
  io_threads run;
  const auto any = listen_socket::tcp(run.io, run.io, "", "0", 1, nullptr, {}, logging::SS_SOCKSERV, 1024, 8192,
                                      network::ip_any);
  EXPECT_EQ(any->get_name(), "0.0.0.0:0") << "a wildcard listener is named as configured";
  const std::string local = any->get_local_name();
  EXPECT_EQ(local.rfind("tcp://", 0), 0U) << local;
  EXPECT_NE(local.substr(local.rfind(':')), ":0") << "the port actually bound";
  any->close();

  const auto v6 = listen_socket::tcp(run.io, run.io, "[]", "0", 1, nullptr, {}, logging::SS_SOCKSERV, 1024, 8192,
                                     network::ip_any);
  EXPECT_EQ(v6->get_name(), "[::]:0");
  v6->close();

  const auto bound = listen_socket::create(run.io, run.io, "tcp://127.0.0.1:0", 1, nullptr, {},
                                           logging::SS_SOCKSERV, 1024, 8192);
  const std::string name = bound->get_name();
  EXPECT_EQ(name.rfind("127.0.0.1:", 0), 0U);
  // Unlike the wildcard case, a listener on a concrete address replaces port 0 with the bound
  // port, and its bind name equals its name.
  EXPECT_NE(name, "127.0.0.1:0") << "a listener on an address is named with the port bound";
  EXPECT_EQ(bound->get_bind_name(), name);
  bound->close();

  const auto spec = listen_socket::create(run.io, run.io, "tcp/127.0.0.1:0", 1, nullptr, {}, logging::SS_SOCKSERV,
                                          1024, 8192);
  EXPECT_EQ(spec->get_name().rfind("127.0.0.1:", 0), 0U);
  spec->close();
  EXPECT_EQ(listen_socket::default_tcp_name(), "ssl://127.0.0.1");

  // Another listener on the same endpoint cannot bind.
  const auto first = listen_socket::tcp(run.io, run.io, "127.0.0.1", "0", 1, nullptr, {}, logging::SS_SOCKSERV, 1024,
                                        8192, network::ip_any);
  const std::string taken = first->get_name();
  const std::string port = taken.substr(taken.rfind(':') + 1);
  // The port taken by `first` is reused, so this bind must fail with the system's "address already
  // in use" text.
  EXPECT_EQ(raised<exceptions_namespace::network_exception>([&] {
              listen_socket::tcp(run.io, run.io, "127.0.0.1", port, 1, nullptr, {}, logging::SS_SOCKSERV, 1024, 8192,
                                 network::ip_any);
            }),
            "unable to bind socket to \"127.0.0.1:" + port + "\" because of address already in use");
  first->close();
}

// Replaces every hex pointer value with "P" so trace lines compare equal across runs. For example,
// "Socket 0x1f created" becomes "Socket P created".
std::string without_addresses(const std::string& line) {
  static const std::regex address("0x[0-9a-fA-F]+");
  return std::regex_replace(line, address, "P");
}

TEST(StreamFactories, TracesOfMakingAndDestroyingSockets) {
  // The traces are checked only where in_fresh_process reports true. It is given
  // KSTCSD_STREAM_SOCKET_DEBUG=1 to set.
  if (!kst_network_testing::in_fresh_process({"KSTCSD_STREAM_SOCKET_DEBUG=1"})) return;
  runtime::logging::last_repeat_avail(false);
  io_threads run(1);
  kst_test::captured_lines log("CRIT,Socket/Client:ERROR");
  {
    // The socket is closed through the proxy before the proxy goes. The traces therefore end with
    // a connect to '<not_connected>' followed by "close (opened=0)".
    sh_data_socket_proxy proxy = data_socket::tcp(run.io, "127.0.0.1:9", 1, {}, {}, {}, logging::SS_SOCKCLI, 1024, 8192);
    proxy.get()->close();
  }
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) lines.push_back(without_addresses(line));
  const std::vector<std::string> expected = {
      "Socket/Client ERR TCP/1 data socket create @ '127.0.0.1:9'",
      "Socket/Client ERR TCP/2 data socket create @ '127.0.0.1' '9' ip_type=2",
      "Socket/Client ERR Socket iface P created",
      "Socket/Client ERR Socket P:unconnected: data socket implementation created in 1st way",
      "Socket/Client ERR Socket P:unconnected: data socket implementation created in 2nd way",
      "Socket/Client ERR Socket P:unconnected: data socket open -> 'success'",
      "Socket/Client ERR Socket P:unconnected connecting data socket to '<not_connected>'",
      "Socket/Client ERR Socket P:unconnected: close (opened=0)",
  };
  // The making traces are compared in order as a prefix. The deletion trace may come later among
  // other lines, so it is only searched for.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Socket/Client ERR Socket P:unconnected: data socket implementation deleted (not opened)"),
            lines.end());
}

}  // namespace

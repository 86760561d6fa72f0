/*
 * Exercises network::udp::socket on a real network stack: endpoint texts, every payload size with
 * byte counters, logged send failures and throwing callbacks, refused bind, connect and parse
 * calls, close and release with sends pending, a close racing completions on several threads, the
 * read-error limit driven by forged ICMP, and multicast memberships. Each test owns an io_context
 * and drives it with run_until or run, so callbacks run on the test thread except in the race
 * test. Logs are captured per test and checked by counting lines that hold a fragment. Tests
 * needing a network namespace or raw socket skip when these cannot be had.
 */
#include "network/udp/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fresh_process.h"
#include "logging/capture.h"
#include "netns.h"
#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "network/udp/buffers.h"
#include "udp/drive.h"
#include "udp/peer.h"

namespace {

using asio::ip::make_address;
using endpoint = asio::ip::udp::endpoint;
using kst_network_testing::count_lines;
using kst_network_testing::run_until;
using network::udp::sh_socket;
using network::udp::socket;
namespace ns = exceptions_namespace;

// Every socket here logs under this subsystem; k_levels lets Socket/Client through down to DEBUG3
// so the captured trace lines can be counted.
const runtime::logging::subsystem_t k_subsystem = runtime::logging::SS_SOCKCLI;
constexpr const char* k_levels = "CRIT,Socket/Client:DEBUG3";

// Wraps text as a shared socket::output, the buffer form send_to takes; the bytes are copied into
// a fresh vector.
network::ip::sh_buffer bytes(const std::string& text) {
  return std::make_shared<socket::output>(std::make_shared<network::ip::vbuffer>(text.begin(), text.end()));
}

// Builds the string from data() and size(), so embedded NUL bytes are kept.
std::string text_of(const network::ip::sh_buffer& data) {
  return std::string(reinterpret_cast<const char*>(data->data()), data->size());
}

// Receive callback that drops every datagram.
const network::udp::datagram_cb_t k_ignore = [](const network::ip::sh_buffer&, const endpoint&, const sh_socket&) {};

// A server socket on a free port of 127.0.0.1, whose endpoint `at` gets.
sh_socket server_on_free_port(asio::io_context& io, endpoint& at, const network::udp::datagram_cb_t& receive) {
  // at is set before create is tried with that port, so it matches the endpoint of the socket
  // returned.
  return kst_testing::open_on_free_port(
      [&](unsigned short port) {
        at = endpoint(make_address("127.0.0.1"), port);
        return socket::create(io, at, receive, k_subsystem, false);
      },
      kst_testing::free_udp_port);
}

// The port a client socket got, from its name "udp://0.0.0.0:<port>".
unsigned short port_of(const sh_socket& s) {
  return static_cast<unsigned short>(std::stoul(s->name().substr(s->name().rfind(':') + 1)));
}

TEST(UdpSocket, EndpointTexts) {
  // IPv6 addresses are bracketed with any scope id kept, IPv4 ones written plainly, and an address
  // alone carries no port.
  EXPECT_EQ(network::udp::to_string(endpoint(make_address("ff02::1"), 40000)), "[ff02::1]:40000");
  EXPECT_EQ(network::udp::to_string(endpoint(make_address("10.0.0.5"), 2193)), "10.0.0.5:2193");
  EXPECT_EQ(network::udp::to_string(make_address("fe80::1%999")), "[fe80::1%999]");
}

// Datagrams of every size a UDP payload can have travel whole, an empty one as an empty
// buffer; the server echoes each with the form that reports success.
TEST(UdpSocket, DatagramsOfEverySizeOnLoopback) {
  asio::io_context io;
  std::vector<std::string> at_server, at_client;
  std::vector<endpoint> senders;
  unsigned echoed = 0;
  endpoint server_endpoint;
  // The server echoes each datagram to its sender with the send form that takes a success
  // callback, which checks the destination and counts echoes.
  const sh_socket server = server_on_free_port(
      io, server_endpoint, [&](const network::ip::sh_buffer& data, const endpoint& from, const sh_socket& self) {
        at_server.push_back(text_of(data));
        senders.push_back(from);
        self->send_to(
            data,
            [&echoed, from](const network::ip::sh_buffer&, const endpoint& to, const sh_socket&) {
              EXPECT_EQ(to, from);
              ++echoed;
            },
            from);
      });
  const sh_socket client = socket::create(
      io, asio::ip::udp::v4(),
      [&](const network::ip::sh_buffer& data, const endpoint&, const sh_socket&) {
        at_client.push_back(text_of(data));
      },
      k_subsystem, true, true);
  EXPECT_EQ(server->name(), "udp://127.0.0.1:" + std::to_string(server_endpoint.port()));
  // The client is not bound to a chosen port, so only the shape of its name is checked.
  EXPECT_TRUE(std::regex_match(client->name(), std::regex("udp://0\\.0\\.0\\.0:[0-9]+"))) << client->name();
  // A socket without a group reports the unspecified IPv4 address with port 0 as its group
  // endpoint.
  EXPECT_EQ(server->group_endpoint(), endpoint(make_address("0.0.0.0"), 0));

  std::vector<std::string> sent;
  // Sizes: empty, one byte, 1472 (1500-byte Ethernet MTU less 20 IP and 8 UDP header bytes) and
  // 65507, the largest IPv4 UDP payload (65535 − 20 − 8).
  for (std::size_t size : {0, 1, 1472, 65507}) {
    std::string payload(size, '\0');
    // Each byte depends on its index and the size, so payloads differ and a truncation or mix-up
    // shows in the comparison.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + size);
    sent.push_back(payload);
    client->send_to(bytes(payload), server_endpoint);
  }
  // Client receipts come last, as each echo follows the server's receipt of that datagram.
  ASSERT_TRUE(run_until(io, [&] { return at_client.size() == sent.size(); }));
  EXPECT_EQ(at_server, sent);
  EXPECT_EQ(at_client, sent);
  EXPECT_EQ(echoed, sent.size());
  for (const endpoint& from : senders) EXPECT_EQ(from.port(), port_of(client));
  // The empty datagram adds nothing, so each direction counts 1 + 1472 + 65507 = 66980 bytes.
  const std::uint64_t total = 1 + 1472 + 65507;
  EXPECT_EQ(client->bytes_sent(), total);
  EXPECT_EQ(server->bytes_received(), total);
  EXPECT_EQ(server->bytes_sent(), total);
  EXPECT_EQ(client->bytes_received(), total);
}

// A failed send is logged; the form with a success callback stays silent, the "any" form
// reports the error. Callbacks that throw are logged and reading goes on.
TEST(UdpSocket, FailuresAndThrowingCallbacks) {
  // Identical failure lines are counted below, so repeated lines must all reach the capture.
  kst_network_testing::every_line every;
  kst_test::captured_lines log(k_levels);
  asio::io_context io;
  unsigned received = 0;
  endpoint server_endpoint;
  const sh_socket server =
      server_on_free_port(io, server_endpoint, [&](const network::ip::sh_buffer&, const endpoint&, const sh_socket&) {
        ++received;
        throw std::runtime_error("boom");
      });
  // The client's receive callback is empty, so the server's reply makes calling it throw
  // bad_function_call, which the socket logs.
  const sh_socket client = socket::create(io, asio::ip::udp::v4(), {}, k_subsystem, false, true);

  // An IPv6 destination cannot be reached from an IPv4 socket.
  const endpoint unreachable(make_address("::1"), server_endpoint.port());
  bool sent_called = false;
  std::error_code any_error;
  // On failure this form skips its success callback and only the log reports the error, while
  // send_to_any below passes the error to its callback.
  client->send_to(
      bytes("abc"), [&](const network::ip::sh_buffer&, const endpoint&, const sh_socket&) { sent_called = true; },
      unreachable);
  client->send_to_any(
      bytes("abc"),
      [&](const std::error_code& e, const network::ip::sh_buffer&, const endpoint&, const sh_socket&) {
        any_error = e;
      },
      unreachable);
  // The server callback throws on each of these; the second can only be counted if reading goes on
  // after the first.
  client->send_to(bytes("one"), server_endpoint);
  client->send_to(bytes("two"), server_endpoint);
  // The server answers the client, whose receive callback is empty.
  server->send_to(bytes("x"), endpoint(make_address("127.0.0.1"), port_of(client)));
  // Waits for both server receipts and three callback failure lines: two thrown by the server
  // callback, one from the client's empty callback.
  ASSERT_TRUE(run_until(
      io, [&] { return received == 2 && count_lines(log.lines(), "unable to execute `receive' callback") == 3; }));
  EXPECT_FALSE(sent_called);
  EXPECT_TRUE(any_error);
  // Only "one" and "two" count, 3 + 3 = 6; the two failed sends to [::1] add nothing.
  EXPECT_EQ(client->bytes_sent(), 6u);
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Socket/Client ERR " + client->name() + ": unable to send 3 bytes data to [::1]:" +
                                   std::to_string(unreachable.port()) + " over 0.0.0.0:"),
            2u);
  // The reasons follow on lines of their own.
  EXPECT_EQ(count_lines(lines, server->name() + ": unable to execute `receive' callback because of"), 2u);
  EXPECT_EQ(count_lines(lines, client->name() + ": unable to execute `receive' callback because of"), 1u);
  EXPECT_EQ(count_lines(lines, "boom"), 2u);
  EXPECT_EQ(count_lines(lines, "bad_function_call"), 1u);
  // Received data is traced even when the callback then throws.
  EXPECT_EQ(count_lines(lines, server->name() + ": data of 3 bytes read on 127.0.0.1:"), 2u);
  // A one-byte datagram is traced as "1 byte", singular.
  EXPECT_EQ(count_lines(lines, client->name() + ": data of 1 byte read on 0.0.0.0:"), 1u);
}

TEST(UdpSocket, RefusedUses) {
  asio::io_context io;
  endpoint local;
  const sh_socket server = server_on_free_port(io, local, k_ignore);
  const sh_socket bound = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, true);
  // unbound gets no local address at creation, so binding it to the server's endpoint fails with
  // address already in use.
  const sh_socket unbound = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, false);
  const endpoint target(make_address("127.0.0.1"), 9);
  // Each case pairs a call with the prefix its network exception message must start with; what
  // follows the prefix is not compared.
  const struct {
    const char* what;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"bind server", [&] { server->bind(target); }, "unable to re-bind server socket 127.0.0.1:9"},
      {"bind bound client", [&] { bound->bind(target); }, "unable to re-bind server socket 127.0.0.1:9"},
      {"connect server", [&] { server->connect(target); }, "unable to connect server socket 127.0.0.1:9"},
      {"bind in use", [&] { unbound->bind(local); },
       "unable to bind socket 127.0.0.1:" + std::to_string(local.port()) + " because of address already in use"},
      {"group text", [&] { socket::create(io, "", "0.0.0.0", "2193", k_ignore, k_subsystem); },
       "unable to parse socket mulicast group :2193 because of "},
      {"interface text", [&] { socket::create(io, "231.0.0.1", "", "2193", k_ignore, k_subsystem); },
       "unable to parse socket interface address :2193 because of "},
  };
  // A call that returns is a failure; an exception of another type leaves the loop and fails the
  // test.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const ns::network_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.what;
    }
  }
  try {
    // Hop values run 0 to 255, so 256 throws std::out_of_range rather than a network exception;
    // 255 and a unicast TTL of 64 are accepted.
    bound->set_multicast_ttl(256);
    ADD_FAILURE() << "256 accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "multicast hops value out of range");
  }
  bound->set_multicast_ttl(255);
  bound->set_ttl(64);
}

// After close a socket without group fails its sends at completion; releasing the last handle
// with a send pending ends that send without a word.
TEST(UdpSocket, ClosingAndReleasing) {
  kst_test::captured_lines log(k_levels);
  asio::io_context io;
  // A free port with nothing bound, so sends leave but nothing reads them.
  const endpoint target(make_address("127.0.0.1"), kst_testing::free_udp_port());
  const sh_socket closed = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, true);
  closed->close();
  // A second close must be harmless.
  closed->close();
  std::error_code after_close;
  // After close, the completion carries an error other than operation_aborted, and the failure is
  // logged once.
  closed->send_to_any(
      bytes("late"), [&](const std::error_code& e, auto&&...) { after_close = e; }, target);

  bool released_called = false;
  // Dropped below with a send pending: its callback must not run and no line may name it.
  sh_socket released = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, true);
  const std::string released_name = released->name();
  released->send_to_any(
      bytes("gone"), [&](auto&&...) { released_called = true; }, target);
  released.reset();
  // run returns once no work is left, so every completion still due has been delivered before the
  // checks.
  io.run();
  EXPECT_TRUE(after_close);
  EXPECT_NE(after_close, asio::error::operation_aborted);
  EXPECT_FALSE(released_called);
  EXPECT_EQ(
      count_lines(log.lines(), closed->name() + ": unable to send 4 bytes data to " + network::udp::to_string(target)),
      1u);
  EXPECT_EQ(count_lines(log.lines(), released_name), 0u);
}

// Closing from one thread while sends complete on others: every completion ends quietly or
// normally, nothing leaves the threads that run the context.
TEST(UdpSocket, CloseRacingCompletions) {
  asio::io_context io;
  // Keeps run from returning on the runner threads while this thread is still creating sockets and
  // queuing sends.
  auto work = asio::make_work_guard(io);
  std::atomic<unsigned> escaped{0}, completions{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) {
    // An escaped exception is counted and run entered again, so one escape does not stop the
    // thread.
    runners.emplace_back([&] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          ++escaped;
        }
      }
    });
  }
  endpoint target;
  const sh_socket sink = server_on_free_port(io, target, k_ignore);
  constexpr unsigned k_rounds = 100, k_sends = 20;
  for (unsigned round = 0; round < k_rounds; ++round) {
    // Each round makes a fresh socket and closes it right after the 11th send (i == 10) is queued,
    // so the last 9 sends meet a closed socket while earlier ones may be completing on runner
    // threads.
    const sh_socket s = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, true);
    for (unsigned i = 0; i < k_sends; ++i) {
      s->send_to_any(
          bytes("payload"), [&](auto&&...) { ++completions; }, target);
      if (i == k_sends / 2) s->close();
    }
  }
  sink->close();
  work.reset();
  // With the guard released, run returns on each runner once the closed sockets leave nothing
  // pending.
  for (auto& t : runners) t.join();
  EXPECT_EQ(escaped.load(), 0u);
  // Completions after a close may never run, so only the upper bound 100 × 20 = 2000 is checked.
  EXPECT_LE(completions.load(), k_rounds * k_sends);
}

// In a namespace of its own, with ICMP errors forged for a connected socket: a refused port is
// passed over, five failures and a success keep reading, a sixth failure in a row ends it.
TEST(UdpSocket, ReadFailuresInARow) {
  kst_testing::netns_t netns;
  if (!netns.isolated()) GTEST_SKIP() << netns.why();
  netns.run([&] {
    // A raw ICMP socket injects the forged errors; without the privilege to open one the test
    // skips.
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw < 0) GTEST_SKIP() << "no raw socket: " << std::strerror(errno);
    kst_network_testing::every_line every;
    kst_test::captured_lines log(k_levels);
    asio::io_context io;
    // The peer the socket is connected to, and the socket's own endpoint as the peer sees it.
    kst_network_testing::udp_peer peer(endpoint(make_address("127.0.0.1"), 0));
    std::vector<std::string> received;
    const sh_socket s = socket::create(
        io, asio::ip::udp::v4(),
        [&](const network::ip::sh_buffer& data, const endpoint&, const sh_socket&) { received.push_back(text_of(data)); },
        k_subsystem, false, false);
    // Connecting makes the kernel report ICMP errors about this peer to the socket as read errors.
    s->connect(peer.local());
    // The first send binds the socket; the source the peer sees is the address the forged errors
    // must name.
    s->send_to(bytes("hello"), peer.local());
    endpoint own;
    ASSERT_TRUE(run_until(io, [&] {
      const auto got = peer.take();
      if (!got.empty()) own = got.front().second;
      return !got.empty();
    }));

    // An ICMP destination-unreachable of `code` about a datagram from the socket to the peer.
    const auto forge = [&](std::uint8_t code) {
      // 36 bytes: an 8-byte ICMP header, then the 20-byte IP header (ihl 5 words of 4) and 8-byte
      // UDP header of the datagram the error refers to.
      unsigned char packet[8 + 20 + 8] = {};
      packet[0] = ICMP_DEST_UNREACH;
      packet[1] = code;
      auto* inner = reinterpret_cast<iphdr*>(packet + 8);
      inner->version = 4;
      inner->ihl = 5;
      inner->ttl = 64;
      inner->protocol = IPPROTO_UDP;
      // 28 = 20 IP + 8 UDP bytes.
      inner->tot_len = htons(28);
      inner->saddr = htonl(own.address().to_v4().to_uint());
      inner->daddr = htonl(peer.local().address().to_v4().to_uint());
      const std::uint16_t ports[2] = {htons(own.port()), htons(peer.local().port())};
      // The UDP header starts at 8 + 20 = 28 with source and destination ports; its length field
      // follows at offset 32.
      std::memcpy(packet + 28, ports, 4);
      const std::uint16_t udp_length = htons(8);
      std::memcpy(packet + 32, &udp_length, 2);
      // Checksum: add the 36 bytes as big-endian 16-bit words while the checksum field is still
      // zero, fold carries into the low 16 bits, and take the complement.
      std::uint32_t sum = 0;
      for (std::size_t i = 0; i < sizeof packet; i += 2)
        sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      // The sum was built from big-endian words, so it is converted back to network order before
      // being stored at offset 2.
      const std::uint16_t checksum = htons(static_cast<std::uint16_t>(~sum));
      std::memcpy(packet + 2, &checksum, 2);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof packet));
    };
    // Each read error logs one such line, so the count is the number of read errors so far.
    const auto failures = [&] { return count_lines(log.lines(), ": unable to read data of 1 byte on "); };
    const auto datagram = [&](const char* text) { peer.send(text, own); };

    // A refused port is passed over: reading goes on without a failure line, so "first" still
    // arrives.
    forge(ICMP_PORT_UNREACH);  // refused: read again, uncounted
    datagram("first");
    ASSERT_TRUE(run_until(io, [&] { return received.size() == 1; }));
    EXPECT_EQ(failures(), 0u);
    // Five failures in a row, each logged, and reading goes on.
    for (std::size_t i = 1; i <= 5; ++i) {
      forge(ICMP_PKT_FILTERED);
      ASSERT_TRUE(run_until(io, [&] { return failures() == i; }));
    }
    // A successful read ends the run of failures, so six more are needed to stop reading.
    datagram("second");
    ASSERT_TRUE(run_until(io, [&] { return received.size() == 2; }));
    // Failures 6 to 11 overall; the eleventh is the sixth in a row since "second" and ends
    // reading.
    for (std::size_t i = 6; i <= 11; ++i) {
      forge(ICMP_PKT_FILTERED);
      ASSERT_TRUE(run_until(io, [&] { return failures() == i; }));
    }
    // Reading has ended: nothing is left for the context to wait for.
    datagram("third");
    // With no read pending, run finds no work, so "third" is never delivered.
    io.restart();
    io.run();
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
    // All eleven failures log the same reason.
    EXPECT_EQ(count_lines(log.lines(), "because of no route to host"), 11u);
    EXPECT_EQ(count_lines(log.lines(), "Socket/Client ERR " + s->name() +
                                           ": future read operations aborted because of too much read errors (6)"),
              1u);
    ::close(raw);
  });
}

// Server sockets with a group, in a namespace with two links: one membership per adapter,
// none on loopback, only the interface of a given local address; a datagram to the group
// arrives; no usable interface is an error.
TEST(UdpSocket, MulticastMemberships) {
  kst_testing::netns_t netns;
  if (!netns.isolated()) GTEST_SKIP() << netns.why();
  // A second namespace without the links added below, for the case of no usable interface.
  kst_testing::netns_t bare;
  if (!bare.isolated()) GTEST_SKIP() << bare.why();
  // A veth pair; kst-m0 gets two addresses, kst-m1 one, and the multicast route goes through
  // kst-m0.
  netns.ip({"link", "add", "kst-m0", "type", "veth", "peer", "name", "kst-m1"});
  for (const auto& command : std::vector<std::vector<std::string>>{{"addr", "add", "10.201.0.1/24", "dev", "kst-m0"},
                                                                   {"addr", "add", "10.201.1.1/24", "dev", "kst-m0"},
                                                                   {"addr", "add", "10.201.0.2/24", "dev", "kst-m1"},
                                                                   {"link", "set", "kst-m0", "up"},
                                                                   {"link", "set", "kst-m1", "up"},
                                                                   {"route", "add", "224.0.0.0/4", "dev", "kst-m0"}}) {
    netns.ip(command);
  }
  // Only running adapters are joined.
  netns.wait_running("kst-m0");
  netns.wait_running("kst-m1");
  const unsigned short port = kst_testing::free_udp_port();
  const std::string p = std::to_string(port);
  netns.run([&] {
    asio::io_context io;
    std::vector<std::string> lines;
    std::vector<std::string> received;
    sh_socket any, specific;
    {
      kst_test::captured_lines log("CRIT,Socket/Client:DEBUG3");
      any = socket::create(
          io, "231.0.0.1", "0.0.0.0", p,
          [&](const network::ip::sh_buffer& data, const endpoint&, const sh_socket&) {
            received.push_back(text_of(data));
          },
          k_subsystem);
      lines = log.lines();
    }
    EXPECT_EQ(any->name(), "mcast://231.0.0.1:" + p);
    // Three join lines for the three adapter addresses, two of them on kst-m0; one join finds the
    // group already joined, and no warning or loopback address appears.
    EXPECT_EQ(count_lines(lines, "tr3 mcast://231.0.0.1:" + p + ": join to multicast group 231.0.0.1 on "), 3u);
    EXPECT_EQ(count_lines(lines, "on 10.201.1.1 (kst-m0)"), 1u);
    EXPECT_EQ(count_lines(lines, "join to multicast group already completed before"), 1u);
    EXPECT_EQ(count_lines(lines, "wrn "), 0u);
    EXPECT_EQ(count_lines(lines, "127.0.0.1"), 0u);
    {
      kst_test::captured_lines log("CRIT,Socket/Client:DEBUG3");
      // With a given local address only that address's interface is joined, and the name carries
      // both addresses.
      specific = socket::create(io, endpoint(make_address("231.0.0.1"), port),
                                endpoint(make_address("10.201.1.1"), port), k_ignore, k_subsystem);
      lines = log.lines();
    }
    EXPECT_EQ(specific->name(), "mcast://231.0.0.1-10.201.1.1:" + p);
    EXPECT_EQ(count_lines(lines, "join to multicast group 231.0.0.1 on 10.201.1.1 (kst-m0)"), 1u);

    const sh_socket sender = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, true);
    sender->send_to(bytes("to the group"), endpoint(make_address("231.0.0.1"), port));
    EXPECT_TRUE(run_until(io, [&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::string>{"to the group"});

    any->close();
    try {
      // A send on a closed group socket throws BUG_exception naming the group and interface pair.
      any->send(bytes("late"));
      ADD_FAILURE() << "a closed group socket sent";
    } catch (const ns::BUG_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), "mcast://231.0.0.1:" + p + ": 231.0.0.1<->0.0.0.0: socket closed");
    }
  });
  // Without any active adapter no join succeeds, so create throws a network exception.
  bare.run([&] {
    asio::io_context io;
    try {
      socket::create(io, endpoint(make_address("231.0.0.1"), port), endpoint(make_address("0.0.0.0"), port), k_ignore,
                     k_subsystem);
      ADD_FAILURE() << "joined without interfaces";
    } catch (const ns::network_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()),
                "unable to join socket mcast://231.0.0.1:" + p +
                    " to multicast group 231.0.0.1 because of all attemps were unsuccessful or there are no active "
                    "network interfaces");
    }
  });
}

// The traces of KSTCSD_NETWORK_UDP_DEBUG name the object, the pair of addresses and the socket.
TEST(UdpSocket, DebugTraces) {
  // The body runs only where in_fresh_process returns true, with KSTCSD_NETWORK_UDP_DEBUG=1 in the
  // environment; socket::DEBUG must then be set.
  if (!kst_network_testing::in_fresh_process({"KSTCSD_NETWORK_UDP_DEBUG=1"})) return;
  ASSERT_TRUE(socket::DEBUG);
  kst_network_testing::every_line every;
  // Only ERROR and above are captured, so these assertions find the Debug traces logged at ERR
  // level.
  kst_test::captured_lines log("CRIT,Socket/Client:ERROR");
  asio::io_context io;
  const endpoint target(make_address("127.0.0.1"), kst_testing::free_udp_port());
  sh_socket s = socket::create(io, asio::ip::udp::v4(), k_ignore, k_subsystem, false, true);
  // Both send forms with empty callbacks, which the traces report as "no callback" and "no any
  // callback".
  s->send_to(bytes("abc"), {}, target);
  s->send_to_any(bytes("abc"), {}, target);
  ASSERT_TRUE(run_until(io, [&] { return count_lines(log.lines(), "post_send") == 2; }));
  // Releasing the handle makes the socket trace its destroy line.
  s.reset();
  const auto lines = log.lines();
  const std::string pair = "0.0.0.0<->0.0.0.0";
  for (const std::string& part : std::vector<std::string>{
           "Debug: create client 0.0.0.0:0<->0.0.0.0:0 ep_str='udp://0.0.0.0:0'",
           "Debug: start_async_read " + pair + " on 1 sockets",
           "Debug: send " + pair + " (0.0.0.0:", "bytes to " + network::udp::to_string(target) + ", no callback",
           ", no any callback", "Debug: post_send " + pair, "Debug: destroy " + pair}) {
    EXPECT_GE(count_lines(lines, part), 1u) << part;
  }
  // Traces name the object by its address in hex.
  EXPECT_TRUE(std::regex_search(lines.front(), std::regex("Socket/Client ERR 0x[0-9a-f]+: Debug: "))) << lines.front();
}

}  // namespace

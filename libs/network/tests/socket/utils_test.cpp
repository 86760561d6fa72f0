/*
 * Tests the socket helpers against real descriptors. The setters are checked by reading each
 * option back with getsockopt, failures by the warnings they log, and the text helpers by the
 * strings they build for live loopback connections. connection_t gives a test a connected client
 * and server pair.
 */
#include "network/socket/utils.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "network/exceptions/kinds.h"

namespace {

int int_option(int fd, int level, int option) {
  // Starts at -1 so that a failed read, already reported by the EXPECT below, does not pass as an
  // option set to zero.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

// A connected pair on loopback.
struct connection_t {
  // Declared first, so the io_context is built before the acceptor and sockets that use it, since
  // members are constructed in declaration order.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket client{io}, server{io};

  // Port 0 lets the system pick a free port. The blocking connect completes against the listening
  // acceptor's backlog before accept takes the server side.
  explicit connection_t(const char* address)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

TEST(SocketOptions, AsioSetters) {
  asio::io_context io;
  asio::ip::udp::socket v4(io, asio::ip::udp::v4()), v6(io, asio::ip::udp::v6());
  network::utils::set_ipttl(&v4, "v4", 7);
  EXPECT_EQ(int_option(v4.native_handle(), IPPROTO_IP, IP_TTL), 7);
  network::utils::set_ipttl(&v6, "v6", 9);
  EXPECT_EQ(int_option(v6.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);

  // Both ends of the allowed range, 0 and 255. The byte read back starts at 1, so a stored 0 is
  // told apart from an untouched value.
  for (int hops : {0, 255}) {
    network::utils::set_mcastttl(&v4, "v4", hops);
    unsigned char value = 1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(v4.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &value, &length), 0);
    EXPECT_EQ(value, hops);
  }
  network::utils::set_mcastttl(&v6, "v6", 200);
  EXPECT_EQ(int_option(v6.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 200);
  // One past each end of the range: 256 and -1 are refused with std::out_of_range.
  for (int hops : {256, -1}) {
    try {
      network::utils::set_mcastttl(&v4, "v4", hops);
      ADD_FAILURE() << hops;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "multicast hops value out of range");
    }
  }

  connection_t c("127.0.0.1");
  network::utils::set_nodelay(&c.client, "client", true);
  EXPECT_EQ(int_option(c.client.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  network::utils::set_linger(&c.client, "client", true, 5);
  linger l{};
  socklen_t length = sizeof l;
  ASSERT_EQ(getsockopt(c.client.native_handle(), SOL_SOCKET, SO_LINGER, &l, &length), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 5);
  network::utils::set_non_block(&c.acceptor, "acceptor");
  EXPECT_TRUE(c.acceptor.non_blocking());
}

// A failed option is a warning on "Socket", never an exception.
TEST(SocketOptions, FailuresAreLogged) {
  kst_test::captured_lines log("CRIT,Socket:WARNING");
  asio::io_context io;
  // Never opened, so each setter's system call fails on a bad descriptor. The three warnings
  // arrive in call order, and no setter throws.
  asio::ip::tcp::socket closed(io);
  network::utils::set_nodelay(&closed, "sock#1", true);
  network::utils::set_non_block(&closed, "sock#1");
  network::utils::set_ipttl(&closed, "sock#1", 3);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Socket wrn sock#1: unable to set TCP_NODELAY socket mode because of bad file descriptor");
  EXPECT_EQ(lines[1], "Socket wrn sock#1: unable to set O_NONBLOCK handle flag because of bad file descriptor");
  EXPECT_EQ(lines[2], "Socket wrn sock#1: unable to set IP_TTL option because of bad file descriptor");
}

TEST(SocketOptions, Descriptors) {
  connection_t c("127.0.0.1");
  const int fd = c.client.native_handle();
  ASSERT_TRUE(network::set_keepalive(fd, true, 30));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  // Turning keepalive off leaves the idle time at the 30 set before, not the 60 passed.
  ASSERT_TRUE(network::set_keepalive(fd, false, 60));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);  // left alone
  ASSERT_TRUE(network::set_nodelay(fd, false));
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_FALSE(network::set_nodelay(-1, true));

  // True only for a listening socket of the asked type: the acceptor fails the datagram check, and
  // a connected stream socket is not listening.
  EXPECT_TRUE(network::is_sock_listen(c.acceptor.native_handle(), SOCK_STREAM));
  EXPECT_FALSE(network::is_sock_listen(c.acceptor.native_handle(), SOCK_DGRAM));
  EXPECT_FALSE(network::is_sock_listen(fd, SOCK_STREAM));

  // A duplicate is closed so the client's own descriptor stays open for connection_t to close.
  // fcntl failing afterwards shows the duplicate is gone.
  const int spare = ::dup(fd);
  EXPECT_EQ(network::destroy_socket(spare), 0);
  EXPECT_EQ(::fcntl(spare, F_GETFD), -1);
}

TEST(SocketTexts, TypesAndNames) {
  const auto type_text = [](int family, int type) {
    const int fd = ::socket(family, type, 0);
    std::string text;
    int kind = 0;
    EXPECT_TRUE(network::get_sock_type(fd, &kind, &text));
    EXPECT_EQ(kind, type);
    ::close(fd);
    return text;
  };
  // Each text ends in a space. IPv6 adds a 6 after the protocol, and local sockets are told apart
  // by stream or sequenced-packet type.
  EXPECT_EQ(type_text(AF_INET, SOCK_STREAM), "TCP ");
  EXPECT_EQ(type_text(AF_INET6, SOCK_DGRAM), "UDP6 ");
  EXPECT_EQ(type_text(AF_UNIX, SOCK_STREAM), "UNIX/ST ");
  EXPECT_EQ(type_text(AF_UNIX, SOCK_SEQPACKET), "UNIX/SEQ ");
  std::string untouched = "x";
  // On a bad descriptor the function returns false and leaves the text as it was.
  EXPECT_FALSE(network::get_sock_type(-1, nullptr, &untouched));
  EXPECT_EQ(untouched, "x");

  connection_t v4("127.0.0.1"), v6("::1");
  std::string text;
  EXPECT_EQ(network::get_peer_name(v4.client.native_handle(), text), AF_INET);
  EXPECT_EQ(text, "127.0.0.1:" + v4.port());
  text.clear();
  EXPECT_EQ(network::get_my_name(v6.server.native_handle(), text), AF_INET6);
  EXPECT_EQ(text, "[::1]:" + v6.port());
  EXPECT_EQ(network::get_peer_name(-1, untouched), -1);
  EXPECT_EQ(untouched, "x");

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  text.clear();
  // An address of a family it does not format is written as "family/#" followed by the family's
  // number.
  EXPECT_EQ(network::decode_name(reinterpret_cast<const sockaddr*>(&local), sizeof local, text), AF_UNIX);
  EXPECT_EQ(text, "family/#1");
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.sin_port = htons(2193);
  text.clear();
  // With both flags set, the loopback address prints as localhost instead of its digits.
  network::print_ip_addr(&loopback, text, true, true);
  EXPECT_EQ(text, "localhost:2193");
  EXPECT_EQ(network::get_port(loopback), 2193);
  try {
    network::get_port(reinterpret_cast<const sockaddr_in&>(local));
    ADD_FAILURE() << "no exception";
  } catch (const exceptions_namespace::network_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to extract port number because of unknown address family #1");
  }
}

TEST(SocketTexts, VariantsAndHostName) {
  connection_t c("127.0.0.1");
  const network::detail::stream_endpoints_variant target{std::in_place_index<1>, c.acceptor.local_endpoint()};
  EXPECT_EQ(network::utils::get_addr(target), "tcp://127.0.0.1:" + c.port());
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(c.client));
  const network::stream_socket_ptrs_variant connected{std::in_place_index<0>, socket};
  EXPECT_EQ(network::utils::get_addr(connected),
            "tcp://127.0.0.1:" + std::to_string(socket->local_endpoint().port()) + " -> tcp://127.0.0.1:" + c.port());
  socket->close();
  // Once the socket is closed its endpoints cannot be read, and the error comes out as
  // std::system_error.
  EXPECT_THROW(network::utils::get_addr(connected), std::system_error);

  // Zeroed and filled to one byte less than its size, so the name stays terminated even if
  // truncated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(network::my_host_name(false), host[0] != '\0' ? std::string(host) : "localhost");
  // The fuller name must start with the short one; rfind at position 0 checks for a prefix.
  EXPECT_EQ(network::my_host_name(true).rfind(network::my_host_name(false), 0), 0u);
}

}  // namespace

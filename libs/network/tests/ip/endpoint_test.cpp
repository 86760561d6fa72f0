#include "network/ip/endpoint.h"

#include <sys/un.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/icmp.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/resolver_fixture.h"
#include "network/exceptions/kinds.h"
#include "network/ip/address_match.h"
#include "network/ip/interfaces.h"
#include "network/ip/socket_text.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;
using kst_testing::ResolverTest;
using network::ip::tcp_endpoint;

// Renders an endpoint as address and port through format_ep, so an IPv6 endpoint comes out
// bracketed, e.g. "[::1]:2193".
template <class Endpoint>
std::string text(const Endpoint& e) {
  return network::ip::format_ep(e.address(), e.port());
}

TEST(EndpointTexts, AddressesAndEndpoints) {
  // IPv6 addresses are bracketed even without a port; IPv4 addresses are not.
  EXPECT_EQ(network::ip::format_addr(asio::ip::make_address("::1")), "[::1]");
  EXPECT_EQ(network::ip::format_addr(asio::ip::make_address("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(network::ip::format_ep(asio::ip::make_address("10.0.0.1"), 80), "10.0.0.1:80");
  const tcp_endpoint v6(asio::ip::make_address("fd00::5"), 2193);
  EXPECT_EQ(network::detail::format_tcp_endpoint(v6, true, false, true), "tcp://[fd00::5]:2193");
  EXPECT_EQ(network::detail::format_tcp_endpoint(v6, false, false, false), "[fd00::5]");
  const network::ip::udp_endpoint v4(asio::ip::make_address("10.0.0.5"), 2193);
  EXPECT_EQ(network::detail::format_udp_endpoint(v4, true, false, true), "udp://10.0.0.5:2193");
}

TEST(EndpointTexts, AvailableInput) {
  const std::error_code none, failed = std::make_error_code(std::errc::connection_reset);
  // From these cases: a reported count of 0 gives the fallback 4096; 70000 is capped to 65536, or
  // kept when the cap is 0; 100 passes unchanged; an error gives the fallback whatever the count.
  EXPECT_EQ(network::ip::available_input(0, none, 4096, 65536), 4096u);
  EXPECT_EQ(network::ip::available_input(70000, none, 4096, 65536), 65536u);
  EXPECT_EQ(network::ip::available_input(70000, none, 4096, 0), 70000u);
  EXPECT_EQ(network::ip::available_input(100, none, 4096, 65536), 100u);
  EXPECT_EQ(network::ip::available_input(100, failed, 4096, 65536), 4096u);
}

TEST(EndpointTexts, SystemAddresses) {
  using namespace network::detail::ip::detail;
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  six.sin6_scope_id = 3;
  // The scope id of the system structure survives the conversion and prints as "%3".
  EXPECT_EQ(sockaddr_to_asio_address(reinterpret_cast<const sockaddr&>(six)).to_string(), "::1%3");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // A Unix-family structure is refused with a BUG_exception naming family 1.
  EXPECT_EQ(error_text<ns::BUG_exception>([&] { sockaddr_to_asio_address(reinterpret_cast<const sockaddr&>(local)); }),
            "unable to compose IP address because of unsupported proto family <1>");
  asio::ip::address out = asio::ip::make_address("1.1.1.1");
  // Failed parses leave out untouched: a name is not an IPv4 address and an IPv4 text is not IPv6,
  // so out still holds 1.1.1.1.
  EXPECT_FALSE(string_to_asio_v4_address("www.test", out));
  EXPECT_FALSE(string_to_asio_v6_address("10.0.0.1", out));
  EXPECT_EQ(out.to_string(), "1.1.1.1");
  // The IPv6 parser accepts brackets and a "%2" scope suffix.
  ASSERT_TRUE(string_to_asio_v6_address("[fe80::1%2]", out));
  EXPECT_EQ(out.to_v6().scope_id(), 2u);

  // An IPv6 address of scope 0 matches whatever scope the interface has.
  network::ifaddr_t candidate;
  six.sin6_scope_id = 5;
  candidate.addr.assign(reinterpret_cast<const sockaddr*>(&six));
  EXPECT_TRUE(network::ip::sockaddr_equal_to_address_t(asio::ip::make_address("::1"))(candidate));
  EXPECT_TRUE(network::ip::sockaddr_equal_to_address_t(asio::ip::make_address("::1%5"))(candidate));
  // A nonzero scope must equal the interface's, and an IPv4 address never matches an IPv6 entry.
  EXPECT_FALSE(network::ip::sockaddr_equal_to_address_t(asio::ip::make_address("::1%4"))(candidate));
  EXPECT_FALSE(network::ip::sockaddr_equal_to_address_t(asio::ip::make_address("127.0.0.1"))(candidate));
}

TEST_F(ResolverTest, EndpointsOfLiteralsWithoutDns) {
  // Points the resolver at a closed server so any real lookup would fail; the lookup counts at 193
  // and 209 prove literals resolve without DNS.
  dns::resolver::set_servers(kst_testing::closed_server());
  const auto before = lookups();
  for (auto type : {network::ip_v4_only, network::ip_any}) {
    tcp_endpoint e;
    network::ip::make_ep(e, "127.0.0.1", std::uint16_t{2193}, type);
    EXPECT_EQ(text(e), "127.0.0.1:2193");
  }
  tcp_endpoint e;
  network::ip::make_ep(e, "[::1]", std::uint16_t{2193}, network::ip_any);
  EXPECT_EQ(text(e), "[::1]:2193");
  // ip_v6_only accepts an IPv6 literal without brackets.
  network::ip::make_ep(e, "::1", std::uint16_t{1}, network::ip_v6_only);
  EXPECT_EQ(text(e), "[::1]:1");
  // A service name given as the port is turned into its number: "http" gives 80.
  network::ip::make_ep(e, "127.0.0.1", std::string("http"), network::ip_any);
  EXPECT_EQ(e.port(), 80);
  network::ip::icmp_endpoint ping;
  // ICMP endpoints go through the same make_ep, with port 0.
  network::ip::make_ep(ping, "10.0.0.1", std::uint16_t{0}, network::ip_any);
  EXPECT_EQ(ping.address().to_string(), "10.0.0.1");
  EXPECT_EQ(lookups(), before);
  // Brackets name an IPv6 host, which an IPv4-only type never looks up.
  EXPECT_EQ(error_text<ns::spec_parse_error>(
                [&] { network::ip::make_ep(e, "[::1]", std::uint16_t{2193}, network::ip_v4_only); }),
            "unable to resolve [::1]:2193 because of empty response returned");
  // The failure above also made no lookup.
  EXPECT_EQ(lookups(), before);
}

TEST_F(ResolverTest, EndpointsOfNames) {
  using network::detail::ip::detail::resolve;
  std::vector<std::string> all;
  for (const auto& endpoint : resolve<tcp_endpoint>("www.test", 443, network::ip_any)) all.push_back(text(endpoint));
  EXPECT_EQ(all, (std::vector<std::string>{"192.0.2.10:443", "[2001:db8::10]:443"}));  // IPv4 first
  // ip_v6_only keeps only the IPv6 address; the port here is the service text "53".
  EXPECT_EQ(resolve<network::ip::udp_endpoint>("www.test", std::string("53"), network::ip_v6_only).size(), 1u);
  // An unknown name gives an empty list rather than an exception, while make_ep on the same name
  // raises below.
  EXPECT_EQ(resolve<tcp_endpoint>("nowhere.test", 80, network::ip_any).size(), 0u);

  std::set<std::string> chosen;
  // make_ep picks one address from several: over 60 calls on multi.test each of its three
  // addresses must come up, and no other.
  for (int i = 0; i < 60; ++i) {
    tcp_endpoint e;
    network::ip::make_ep(e, "multi.test", std::uint16_t{80}, network::ip_any);
    chosen.insert(text(e));
  }
  EXPECT_EQ(chosen, (std::set<std::string>{"192.0.2.20:80", "192.0.2.21:80", "192.0.2.22:80"}));

  tcp_endpoint e;
  const struct {
    const char* host;
    network::ip_type_t type;
    const char* message;
  } failures[] = {
      {"", network::ip_any, "unable to resolve :80 because of unable to resolve \":80\" because of host name is empty"},
      {"nowhere.test", network::ip_any, "unable to resolve nowhere.test:80 because of empty response returned"},
      {"nowhere.test", network::ip_v4_only,
       "unable to resolve nowhere.test:80 because of unable to resolve address of host \"nowhere.test\" because of "
       "domain name not found"},
  };
  // Each message nests its cause after "because of": the empty host fails before any lookup,
  // ip_any gets an empty response, ip_v4_only gets the resolver's not-found text.
  for (const auto& f : failures) {
    EXPECT_EQ(error_text<ns::spec_parse_error>([&] { network::ip::make_ep(e, f.host, std::uint16_t{80}, f.type); }),
              f.message);
  }
  // Only the start of the message is compared; the reason after it is not checked.
  EXPECT_EQ(error_text<ns::spec_parse_error>([&] {
              network::ip::make_ep(e, "www.test", std::string("no-such-service-here"), network::ip_any);
            }).rfind("unable to resolve service name \"no-such-service-here\" because of ", 0),
            0u);
}

// A real connection on loopback names both its ends; a peer whose name cannot be found is
// written as its address.
TEST_F(ResolverTest, SocketEndpointTexts) {
  using network::detail::format_endpoint;
  using network::detail::local_ep;
  using network::detail::remote_ep;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, tcp_endpoint(asio::ip::make_address("127.0.0.2"), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  EXPECT_EQ(format_endpoint<remote_ep>(client, true, false, true), "tcp://127.0.0.2:" + port);
  EXPECT_EQ(format_endpoint<remote_ep>(client, true, true, true), "tcp://127.0.0.2:" + port);
  EXPECT_EQ(format_endpoint<local_ep>(server, false, false, true), "127.0.0.2:" + port);
  EXPECT_EQ(format_endpoint<local_ep>(client, true, true, false), "tcp://localhost");

  asio::ip::tcp::socket unconnected(io);
  // An unconnected socket yields "<not_connected>" rather than raising.
  EXPECT_EQ(format_endpoint<remote_ep>(unconnected, true, false, true), "<not_connected>");
  asio::ip::udp::socket datagram(io, network::ip::udp_endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(format_endpoint<local_ep>(datagram, true, false, true),
            "udp://127.0.0.1:" + std::to_string(datagram.local_endpoint().port()));
}

}  // namespace

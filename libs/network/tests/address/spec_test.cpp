/*
 * Tests the parsing of address text into host, port, protocol and interface, and the turning of a
 * service name or number into a port. split_ip_spec reports the family that the brackets imply:
 * square brackets mean IPv6 only, parentheses mean IPv4 only, and no brackets mean either family.
 * parse_tcp_addr and parse_address_spec take a protocol prefix written with "://" or "/".
 * Malformed text throws spec_parse_error or network_exception, and each test checks the exact
 * message. getservbyname_or_number accepts a decimal or 0x number up to 65535, and otherwise looks
 * the name up.
 */
#include "network/address/spec.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;
using network::ip_type_t;
using runtime::lstr_t;

TEST(SplitIpSpec, Forms) {
  const struct {
    const char* text;
    ip_type_t type;
    const char* host;
    const char* port;
  } cases[] = {
      {"", network::ip_any, "", ""},
      {"host.example:8080", network::ip_any, "host.example", "8080"},
      {"host.example", network::ip_any, "host.example", ""},
      {"::1", network::ip_any, "", ":1"},  // a bare IPv6 address is cut at its first colon
      {"[::1]:2193", network::ip_v6_only, "::1", "2193"},
      {"[::1]", network::ip_v6_only, "::1", ""},
      {"(10.0.0.1):80", network::ip_v4_only, "10.0.0.1", "80"},
  };
  for (const auto& c : cases) {
    // Both outputs start as "old", so each expectation proves that the call overwrote them, even
    // with an empty string such as the port of "host.example".
    std::string host = "old", port = "old";
    // Streaming the input after each check names the failing case, since all the cases run in one
    // test.
    EXPECT_EQ(network::split_ip_spec(c.text, host, port), c.type) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(SplitIpSpec, BadBrackets) {
  std::string host = "old", port = "old";
  EXPECT_EQ(error_text<ns::spec_parse_error>([&] { network::split_ip_spec("[::1", host, port); }),
            "invalid ip address \"[::1\" because of no finish bracket ");
  // The host is already emptied when the unclosed bracket throws, so a caller cannot count on the
  // outputs keeping their old values after a failure.
  EXPECT_EQ(host, "");
  // Past a closing bracket, the message quotes only the text inside the brackets and names the
  // character found where ':' was expected.
  EXPECT_EQ(error_text<ns::spec_parse_error>([&] { network::split_ip_spec("[::1]x80", host, port); }),
            "invalid IP address \"::1\" because of expecting ':' instead of 'x' just after ']'");
  EXPECT_EQ(error_text<ns::spec_parse_error>([&] { network::split_ip_spec("(1.2.3.4)/", host, port); }),
            "invalid IP address \"1.2.3.4\" because of expecting ':' instead of '/' just after ')'");
}

// Unlike split_ip_spec, parse_tcp_addr keeps the square brackets in the host.
TEST(ParseTcpAddr, PrefixesAndBrackets) {
  std::string host, port;
  EXPECT_EQ(network::parse_tcp_addr("tcp://[::1]:2193", host, port), network::ip_v6_only);
  EXPECT_EQ(host, "[::1]");
  EXPECT_EQ(port, "2193");
  // Without brackets the family stays ip_any, even with a "tcp/" prefix.
  EXPECT_EQ(network::parse_tcp_addr("tcp/10.0.0.1:80", host, port), network::ip_any);
  EXPECT_EQ(host, "10.0.0.1");
  EXPECT_EQ(network::parse_tcp_addr("(10.0.0.1):80", host, port), network::ip_v4_only);
  EXPECT_EQ(host, "10.0.0.1");
  // "ssl/" is refused here, although parse_address_spec accepts it below.
  EXPECT_EQ(error_text<ns::spec_parse_error>([&] { network::parse_tcp_addr("ssl/host:1", host, port); }),
            "address \"ssl/host:1\" contains unknown protocol");
}

TEST(ParseAddressSpec, Forms) {
  const struct {
    const char* spec;
    const char* protocol;
    const char* host;
    const char* port;
    const char* iface;
  } cases[] = {
      {"10.0.0.1:2193", "tcp", "10.0.0.1", "2193", ""},
      {"udp/[ff02::1]:2193-eth0", "udp", "[ff02::1]", "2193", "eth0"},
      {"udp://10.0.0.1:53-lo", "udp", "10.0.0.1", "53", "lo"},
      {"ssl/host", "ssl", "host", "", ""},
      {"tcp://[::1]", "tcp", "[::1]", "", ""},
      {"unx:///tmp/sock", "unx", "/tmp/sock", "", ""},
      {"udx/tmp/sock", "udx", "tmp/sock", "", ""},
      {"ussl:///run/s", "ussl", "/run/s", "", ""},
      {"ussl/s", "ussl", "s", "", ""},
  };
  for (const auto& c : cases) {
    // Fresh outputs for each case, so no value carries over from the case before.
    lstr_t protocol, host, port, iface;
    network::parse_address_spec(c.spec, protocol, host, port, iface);
    EXPECT_EQ(protocol.to_string(), c.protocol) << c.spec;
    EXPECT_EQ(host.to_string(), c.host) << c.spec;
    EXPECT_EQ(port.to_string(), c.port) << c.spec;
    EXPECT_EQ(iface.to_string(), c.iface) << c.spec;
  }
}

// Each refusal throws network_exception: an interface given with tcp, an unknown protocol, or a
// bracket left open.
TEST(ParseAddressSpec, Refusals) {
  const struct {
    const char* spec;
    const char* message;
  } cases[] = {
      {"tcp/host:1-eth0", "iface for tcp proto in spec \"tcp/host:1-eth0\""},
      {"ftp/x", "unknown protocol in specification \"ftp/x\""},
      {"udp/[::1:53", "missed closing bracket in spec \"udp/[::1:53\""},
  };
  for (const auto& c : cases) {
    lstr_t protocol, host, port, iface;
    EXPECT_EQ(
        error_text<ns::network_exception>([&] { network::parse_address_spec(c.spec, protocol, host, port, iface); }),
        c.message);
  }
}

TEST(ServicePort, NumbersAndNames) {
  using network::detail::ip::detail::getservbyname_or_number;
  // Decimal and 0x-prefixed hex give the same port, and 65535 is the largest accepted.
  EXPECT_EQ(getservbyname_or_number("80", "tcp"), 80);
  EXPECT_EQ(getservbyname_or_number("0x50", "tcp"), 80);
  EXPECT_EQ(getservbyname_or_number("65535", "tcp"), 65535);
  EXPECT_EQ(error_text<ns::spec_parse_error>([] { getservbyname_or_number("65536", "tcp"); }),
            "unable to decode service number \"65536\" because of number is too big");
  // A 64-bit value whose low bits would look like a small port is refused all the same.
  EXPECT_EQ(error_text<ns::spec_parse_error>([] { getservbyname_or_number("4295032913", "tcp"); }),
            "unable to decode service number \"4295032913\" because of number is too big");
  // Only the message's prefix is compared, because the reason after "because of " is not fixed by
  // this test.
  const std::string message =
      error_text<ns::spec_parse_error>([] { getservbyname_or_number("no-such-service-here", "tcp"); });
  EXPECT_EQ(message.rfind("unable to resolve service name \"no-such-service-here\" because of ", 0), 0u) << message;
}

// The services database of this machine, when it has one, names the well-known ports.
TEST(ServicePort, ServicesDatabase) {
  // Skipped where the file cannot be read, so the lookup of "http" only runs where a services
  // database exists.
  if (::access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no /etc/services";
  EXPECT_EQ(network::detail::ip::detail::getservbyname_or_number("http", "tcp"), 80);
}

}  // namespace

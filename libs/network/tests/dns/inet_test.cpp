/*
 * Tests the text helpers for IP addresses. For IPv4, the C++ dinet_aton and the C-style
 * dns_inet_aton must agree on every case. For IPv6, dinet6_aton and dns_inet6_aton must agree too,
 * with optional brackets and a numeric scope after %. The ntoa helpers either append to a string
 * or fill a caller's buffer, and IPv6 is written in brackets. is_ip_address accepts a literal of
 * either family.
 */
#include "network/dns/inet.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Parses with the system inet_pton, so the addresses fed in do not depend on the parser being
// tested.
in6_addr v6(const char* text) {
  in6_addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

TEST(DnsInet, Ipv4Texts) {
  const struct {
    const char* text;
    const char* dotted;  // null: no literal
  } cases[] = {
      {"255.255.255.255", "255.255.255.255"},
      {"10.1.2.3", "10.1.2.3"},
      {"10", "0.0.0.10"},
      {"0x7f.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"host.example", nullptr},
      {"1.2.3.4 trailing", nullptr},
  };
  for (const auto& c : cases) {
    in_addr a{};
    const bool ok = dns::dinet_aton(c.text, a);
    EXPECT_EQ(ok, c.dotted != nullptr) << c.text;
    EXPECT_EQ(dns_inet_aton(c.text, &a), ok ? 0 : -1) << c.text;
    if (ok) {
      // Output is appended, so the "x=" prefix must survive the call.
      std::string out = "x=";
      dns::dinet_ntoa(a, out, true);
      EXPECT_EQ(out, std::string("x=") + c.dotted);
    }
  }
  char buf[16];
  EXPECT_STREQ(dns::dinet_ntoa(in_addr{0x7F000001}, buf, false), "127.0.0.1");
}

TEST(DnsInet, Ipv6Texts) {
  const struct {
    const char* text;
    bool ok;
    int scope;
  } cases[] = {
      {"::1", true, 0},
      {"[::1]", true, 0},
      {"[fe80::1%3]", true, 3},
      {"fe80::1%0x10", true, 16},
      {"[::1", false, 0},
      {"::1]", false, 0},
      {"[]", false, 0},
      {"", false, 0},
      {"fe80::1%", false, 0},
      {"fe80::1%eth0", false, 0},
      {"fe80::1%4294967296", false, 0},
      {"1.2.3.4", false, 0},
      {"[::1]:80", false, 0},
  };
  // scope starts at -1 so an unwritten scope is noticed. The C form takes a null scope pointer.
  // Scopes are numeric only, decimal or 0x hex; 4294967296 is one past 32 bits, and a port after
  // the bracket is refused.
  for (const auto& c : cases) {
    in6_addr a{};
    int scope = -1;
    EXPECT_EQ(dns::dinet6_aton(c.text, a, &scope), c.ok) << c.text;
    EXPECT_EQ(dns_inet6_aton(c.text, &a, nullptr), c.ok ? 0 : -1) << c.text;
    if (c.ok) {
      EXPECT_EQ(scope, c.scope) << c.text;
    }
  }
}

TEST(DnsInet, Ipv6ToText) {
  std::string out;
  // Each call appends; a non-zero scope is written as %n inside the brackets, and zero groups
  // collapse to ::.
  dns::dinet6_ntoa_ex(v6("::1"), out, 0);
  dns::dinet6_ntoa_ex(v6("::1"), out, 3);
  dns::dinet6_ntoa_ex(v6("2001:db8:0:0:0:0:0:10"), out, 0);
  EXPECT_EQ(out, "[::1][::1%3][2001:db8::10]");
  // "[::1]" needs 6 bytes with its terminator: a 6-byte buffer is filled and returned, a size of 5
  // gives null.
  char small[6];
  EXPECT_EQ(dns::dinet6_ntoa(v6("::1"), small, sizeof small, 0), small);
  EXPECT_STREQ(small, "[::1]");
  EXPECT_EQ(dns::dinet6_ntoa(v6("::1"), small, 5, 0), nullptr);
}

// Either family counts, including the short IPv4 form "10".
TEST(DnsInet, IsIpAddress) {
  EXPECT_TRUE(dns::is_ip_address("10"));
  EXPECT_TRUE(dns::is_ip_address("[fe80::1%2]"));
  EXPECT_FALSE(dns::is_ip_address("host.example"));
  EXPECT_FALSE(dns::is_ip_address(""));
}

}  // namespace

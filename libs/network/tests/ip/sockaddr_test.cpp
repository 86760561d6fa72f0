/*
 * Tests sockaddr_t: building it from asio addresses and raw system structures, its length, port
 * and text, how assign and reset treat the stored bytes, and its ordering with and without ports.
 * The from helper sets a port by copying the stored structure into a sockaddr_in6, which is large
 * enough for either family, patching the port and assigning it back, since building from an
 * address leaves the port 0.
 */
#include "network/ip/sockaddr.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <asio/ip/address.hpp>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;

network::sockaddr_t from(const char* address, unsigned short port = 0) {
  network::sockaddr_t a(asio::ip::make_address(address));
  if (port != 0) {
    sockaddr_in6 copy{};
    // The stored length is 16 for IPv4 or 28 for IPv6, both within the sockaddr_in6 copy.
    std::memcpy(&copy, a.get(), static_cast<std::size_t>(a.length()));
    if (copy.sin6_family == AF_INET6)
      copy.sin6_port = htons(port);
    else
      reinterpret_cast<sockaddr_in*>(&copy)->sin_port = htons(port);
    a.assign(reinterpret_cast<const sockaddr*>(&copy));
  }
  return a;
}

TEST(SockAddr, FromAddressesAndTexts) {
  const network::sockaddr_t v4 = from("10.1.2.3");
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
  EXPECT_EQ(v4.length(), 16);
  EXPECT_EQ(v4.port(), 0);
  EXPECT_EQ(v4.as_string(), "10.1.2.3");
  const network::sockaddr_t v6 = from("fe80::1%3");
  EXPECT_EQ(v6.length(), 28);
  EXPECT_EQ(v6.as_string(), "[fe80::1%3]");
  EXPECT_EQ(from("10.1.2.3", 2193).port(), 2193);
  EXPECT_EQ(from("10.1.2.3", 2193).as_string(), "10.1.2.3");  // never with the port
  EXPECT_EQ(from("::1", 80).port(), 80);

  network::sockaddr_t empty;
  EXPECT_EQ(empty.as_string(), "Null address");
  // reset with false sets the length without writing the bytes, and a default object's bytes hold
  // no family.
  empty.reset(16, false);  // a length over bytes of no family
  EXPECT_EQ(empty.as_string(), "Invalid address");
  EXPECT_EQ(empty.port(), 0);
}

TEST(SockAddr, AssignAndReset) {
  network::sockaddr_t a = from("10.1.2.3", 80);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  a.assign(&unspecified);  // empty, the bytes kept
  EXPECT_EQ(a.length(), 0);
  a.reset(16, false);
  EXPECT_EQ(a.as_string(), "10.1.2.3");
  // A null pointer empties the object and clears its bytes too.
  a.assign(static_cast<const sockaddr*>(nullptr));
  EXPECT_EQ(a.length(), 0);
  a.reset(16, false);
  EXPECT_EQ(a.as_string(), "Invalid address");  // the bytes were cleared

  in6_addr loopback = in6addr_loopback;
  a.assign(loopback, 7);
  EXPECT_EQ(a.as_string(), "[::1%7]");
  // reset with true zeroes all 28 bytes, as the memcmp checks.
  a.reset(28, true);
  const unsigned char zero[28] = {};
  EXPECT_EQ(std::memcmp(a.get(), zero, sizeof zero), 0);

  // A length over the 28-byte storage raises.
  EXPECT_EQ(error_text<ns::BUG_exception>([&] { a.reset(29, false); }), "assertion failed: len <= sizeof data_");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(error_text<ns::BUG_exception>([&] { a.assign(reinterpret_cast<const sockaddr*>(&local)); }),
            "proto family 1 not supported");
}

TEST(SockAddr, Order) {
  const network::sockaddr_t empty;
  const struct {
    network::sockaddr_t a, b;
    bool ignore_port;
    bool less, greater;
  } cases[] = {
      {empty, from("10.0.0.1"), false, true, false},
      {empty, empty, false, false, false},
      {from("255.255.255.255"), from("::"), false, true, false},
      {from("10.0.0.1"), from("10.0.0.2"), false, true, false},
      {from("10.0.0.1", 80), from("10.0.0.1", 81), false, true, false},
      {from("10.0.0.1", 80), from("10.0.0.1", 81), true, false, false},
      {from("10.0.0.2", 80), from("10.0.0.10", 1), false, true, false},
      {from("::1"), from("::2"), false, true, false},
      {from("fe80::1%1"), from("fe80::1%2"), false, true, false},
      {from("fe80::1%1"), from("fe80::1%2"), true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.less(c.b, c.ignore_port), c.less) << c.a.as_string() << " " << c.b.as_string();
    EXPECT_EQ(c.b.less(c.a, c.ignore_port), c.greater) << c.a.as_string() << " " << c.b.as_string();
  }
}

}  // namespace

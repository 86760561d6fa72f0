/*
 * Checks address_range and mac_range, which parse a comma-separated list of entries (single
 * values, from-to ranges, networks given by prefix length or mask, and names resolved through the
 * ResolverTest fixture) into a walkable set. Entries that fail to parse are logged and kept apart:
 * good_range and bad_range give back the accepted and rejected texts. count adds up the entries
 * and saturates at the largest 64-bit value; first, done, next and current walk them, and in_range
 * tests membership. The str2mac and mac2str conversions between colon text and raw bytes are
 * checked as well.
 */
#include "network/range/range.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/resolver_fixture.h"
#include "logging/capture.h"
#include "network/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;
using kst_testing::ResolverTest;
using network::utils::address_range;
using network::utils::mac_range;

// The range is taken by value; first() is called before the loop so the walk always starts at the
// beginning.
template <class Range>
std::vector<std::string> walk(Range range) {
  std::vector<std::string> out;
  for (range.first(); !range.done(); range.next()) {
    // An address_range yields address objects turned into text here; a mac_range yields strings
    // used as they are.
    if constexpr (std::is_same_v<Range, address_range>)
      out.push_back(range.current().to_string());
    else
      out.push_back(range.current());
  }
  return out;
}

TEST_F(ResolverTest, AddressRanges) {
  const address_range range("10.0.0.1-10.0.0.3, 192.168.1.0/30");
  // Three addresses from the from-to entry plus four in the /30: 7.
  EXPECT_EQ(range.count(), 7u);
  EXPECT_EQ(walk(range), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.1.0", "192.168.1.1",
                                                   "192.168.1.2", "192.168.1.3"}));
  const address_range carry("10.0.0.250-10.0.1.5");
  EXPECT_EQ(carry.count(), 12u);
  const auto addresses = walk(carry);
  ASSERT_EQ(addresses.size(), 12u);
  EXPECT_EQ(addresses[5], "10.0.0.255");
  EXPECT_EQ(addresses[6], "10.0.1.0");

  for (const char* network : {"10.1.2.3/20", "10.1.2.3/255.255.240.0"}) {
    const address_range n(network);
    EXPECT_EQ(n.count(), 4096u) << network;
    EXPECT_TRUE(n.in_range("10.1.0.0"));
    EXPECT_TRUE(n.in_range("10.1.15.255"));
    EXPECT_FALSE(n.in_range("10.1.16.0"));
  }
  // A /120 leaves 8 host bits: 256 addresses.
  EXPECT_EQ(address_range("fd00::/120").count(), 256u);
  // The whole IPv4 space is 2^32 addresses, which still fits in the 64-bit count.
  EXPECT_EQ(address_range("0.0.0.0-255.255.255.255").count(), 4294967296u);
  // fd00:: to fd00:0:0:1:: holds 2^64 + 1 addresses, more than 64 bits can count, so the total
  // saturates at all ones.
  EXPECT_EQ(address_range("fd00::-fd00:0:0:1::, 10.0.0.1").count(), ~std::uint64_t{0});

  // Names: quoted, or a name with "-" and "." tried as a name before as a range.
  const address_range names("\"www.test\", v4only.test, first-a.test, multi.test");
  auto walked = walk(names);
  // Seven addresses come from the four names.
  ASSERT_EQ(walked.size(), 7u);
  // The three addresses of the last name come in the order the server gives them.
  std::sort(walked.begin() + 4, walked.end());
  // Only the last three entries were sorted; the first four keep the walk order.
  EXPECT_EQ(walked, (std::vector<std::string>{"2001:db8::10", "192.0.2.10", "192.0.2.11", "192.0.2.41", "192.0.2.20",
                                              "192.0.2.21", "192.0.2.22"}));
  // Names keep the text they were written with, quotes included.
  EXPECT_EQ(names.good_range(), "\"www.test\", v4only.test, first-a.test, multi.test");
  EXPECT_TRUE(names.in_range(asio::ip::make_address("2001:db8::10")));
  // in_range also accepts an IPv6 address in brackets.
  EXPECT_TRUE(names.in_range("[2001:db8::10]"));
  // Text that is not an address throws instead of answering false.
  EXPECT_THROW(names.in_range("not-an-address"), std::exception);
}

TEST_F(ResolverTest, UnusableRangeEntries) {
  kst_test::captured_lines log("CRIT,Network:ERROR");
  // Six entries fail: reversed order, mixed families, prefix 33 for IPv4, 129 for IPv6, a name
  // that does not resolve, and a prefix too large for any width; the empty entry between the
  // commas is dropped without being listed as bad.
  const address_range range(
      "10.0.0.5-10.0.0.1, 10.0.0.1-::1,, 10.0.0.0/33, ::/129, nowhere.test, 10.9.9.9, 10.0.0.0/4294967304");
  EXPECT_EQ(range.good_range(), "10.9.9.9");
  EXPECT_EQ(range.bad_range(),
            "10.0.0.5-10.0.0.1, 10.0.0.1-::1, 10.0.0.0/33, ::/129, nowhere.test, 10.0.0.0/4294967304");
  const auto lines = log.lines();
  // One error per unusable entry, each reason of the chain on a line of its own.
  const auto logged = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Each failure logs a header line naming the entry, followed by its reason on a line of its own.
  EXPECT_TRUE(logged("Network ERR Unable to parse ip-range \"10.0.0.5-10.0.0.1\" because of "));
  EXPECT_TRUE(logged("Network ERR \\ invalid order of addresses in ip-range \"10.0.0.5-10.0.0.1\""));
  EXPECT_TRUE(logged("Network ERR \\ address family mismatch for ip-range \"10.0.0.1-::1\""));
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.rfind("Network ERR Unable to parse ip-range ", 0) == 0; }),
      6);

  // Blanks and commas alone give no entries: the walk is done at once, the count is 0, and current
  // throws a BUG_exception.
  const address_range none(" , ");
  EXPECT_TRUE(none.done());
  EXPECT_EQ(none.count(), 0u);
  EXPECT_EQ(error_text<ns::BUG_exception>([&] { none.current(); }), "invalid address_range iterator (range at end)");
  // Copies share the walk.
  address_range a("10.0.0.1, 10.0.0.2");
  // b copies a; moving a with next() also moves b, and no first() call is made, so a new range
  // already stands on its first address.
  address_range b = a;
  a.next();
  EXPECT_EQ(b.current().to_string(), "10.0.0.2");
}

TEST(MacRanges, TextsAndBytes) {
  using network::utils::mac2str;
  using network::utils::str2mac;
  // Each colon-separated group of one or two hex digits gives one byte, so the length follows the
  // group count, not a fixed six.
  EXPECT_EQ(str2mac("0:1:2"), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(str2mac("00:11:22:33:44:5F"), std::string("\x00\x11\x22\x33\x44\x5f", 6));
  // Empty text is one empty group: a single zero byte; an empty group between colons gives 0
  // likewise.
  EXPECT_EQ(str2mac(""), std::string(1, '\0'));
  EXPECT_EQ(str2mac("a::b"), std::string("\x0a\x00\x0b", 3));
  // A three-digit group, a dash separator and a non-hex digit are all rejected with
  // parse_exception.
  for (const char* bad : {"001:2", "00-11", "0g"}) {
    try {
      str2mac(bad);
      ADD_FAILURE() << bad;
    } catch (const ns::parse_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid mac-address \"") + bad + "\"");
    }
  }
  // Bytes come back as two lowercase hex digits per byte joined by colons; no bytes give empty
  // text.
  EXPECT_EQ(mac2str(std::string("\x00\x1a\xff", 3)), "00:1a:ff");
  EXPECT_EQ(mac2str(""), "");
}

TEST(MacRanges, Ranges) {
  // 44:e0 to 44:ff is 32 addresses and 45:00 to 45:1f another 32: 64, with the carry at index 32.
  const mac_range range("00:11:22:33:44:e0-00:11:22:33:45:1f");
  EXPECT_EQ(range.count(), 64u);
  const auto all = walk(range);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front(), "00:11:22:33:44:e0");
  EXPECT_EQ(all[31], "00:11:22:33:44:ff");
  EXPECT_EQ(all[32], "00:11:22:33:45:00");
  EXPECT_EQ(all.back(), "00:11:22:33:45:1f");

  mac_range single("00:11:22:33:44:55");
  single.first();
  EXPECT_EQ(single.current(), std::string("\x00\x11\x22\x33\x44\x55", 6));  // the bytes as stored
  EXPECT_EQ(single.count(), 1u);

  // A two-byte start with a three-byte end and a reversed pair are rejected; the seven-byte range
  // is accepted and its size overflows 64 bits, so count saturates.
  const mac_range bad("00:11-00:11:22, 00:00:00:00:00:02-00:00:00:00:00:01, 00:00:00:00:00:00:01-01:00:00:00:00:00:00");
  EXPECT_EQ(bad.bad_range(), "00:11-00:11:22, 00:00:00:00:00:02-00:00:00:00:00:01");
  EXPECT_EQ(bad.count(), ~std::uint64_t{0});
  // Two-byte addresses parse, but count throws "unsupported mac format" for them.
  EXPECT_EQ(error_text<ns::BUG_exception>([] { mac_range("00:11-00:12").count(); }), "unsupported mac format");
  EXPECT_EQ(error_text<ns::BUG_exception>([] {
              // An empty mac_range has no entries, so current throws.
              mac_range m("");
              m.current();
            }),
            "invalid mac_range iterator (range at end)");
}

}  // namespace

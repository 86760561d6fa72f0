/*
 * Checks the interface list from getifaddrs against what the `ip` program prints, the netmask
 * builder, conversions between IPv6 addresses and big numbers, and, inside a private network
 * namespace with a veth pair the test sets up, the exact addresses, flags, MAC lookup and log
 * dump. The helpers run `ip` as a child process, split its output into lines of words, and rebuild
 * the same "name address netmask" texts that listed_by_us makes from the library's list, so two
 * multisets compare directly. Tests that need `ip` or a namespace are skipped when these are
 * unavailable.
 */
#include "network/ip/interfaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address.hpp>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "ip/mask.h"
#include "logging/capture.h"
#include "netns.h"
#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "runtime/big/number.h"
#include "runtime/big/text.h"
#include "runtime/logging/log.h"
#include "temp_dir.h"

namespace {

// Runs `ip` with the arguments and returns what it printed; empty when it failed.
std::string ip(const std::vector<std::string>& arguments) {
  // The output goes to a file in a temporary directory that goes away with dir; the file is read
  // before the function returns.
  kst_testing::temp_dir_t dir("kst-ip");
  kst_testing::child_process_t::options_t options;
  options.output_file = dir / "out";
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  kst_testing::child_process_t child(argv, options);
  const int status = child.wait();
  // A nonzero exit status gives an empty string, so callers see no lines rather than an error.
  return status == 0 ? kst_testing::read_file(options.output_file) : std::string();
}

// Splits each line on whitespace and drops blank lines, so every entry holds at least one word.
std::vector<std::vector<std::string>> lines_of_words(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!w.empty()) lines.push_back(w);
  }
  return lines;
}

// "name address netmask" of every address the system lists, as `ip` prints them.
std::multiset<std::string> listed_by_ip() {
  std::multiset<std::string> out;
  for (const auto& w : lines_of_words(ip({"-o", "addr", "show"}))) {
    if (w.size() < 4 || (w[2] != "inet" && w[2] != "inet6")) continue;
    // Drops the trailing colon, so "2:" becomes "2".
    const std::string index = w[0].substr(0, w[0].size() - 1);
    const std::string address = w[3].substr(0, w[3].find('/'));
    const unsigned prefix = static_cast<unsigned>(std::stoul(w[3].substr(w[3].find('/') + 1)));
    const bool v6 = w[2] == "inet6";
    // IPv6 is written as the library writes it, bracketed with the interface index as scope, e.g.
    // "[fe80::1%2]"; IPv4 stays bare.
    const std::string text = v6 ? "[" + address + "%" + index + "]" : address;
    // The prefix becomes a mask through the same make_mask the library uses, e.g. 24 gives
    // 255.255.255.0.
    out.insert(w[1] + " " + text + " " + network::detail::make_mask(v6 ? AF_INET6 : AF_INET, prefix).as_string());
  }
  return out;
}

std::multiset<std::string> listed_by_us(const network::ifaddrs_t& list) {
  std::multiset<std::string> out;
  for (const auto& a : list) out.insert(a.name + " " + a.addr.as_string() + " " + a.netmask.as_string());
  return out;
}

std::map<std::string, std::string> macs_by_ip() {
  std::map<std::string, std::string> out;
  for (const auto& w : lines_of_words(ip({"-o", "link", "show"}))) {
    // Word 1 is "name:" or "name@peer:"; removing the colon and the "@" part turns
    // "kst-vb@kst-va:" into "kst-vb".
    std::string name = w[1].substr(0, w[1].size() - 1);
    name = name.substr(0, name.find('@'));
    for (std::size_t i = 2; i + 1 < w.size(); ++i) {
      // The word after any "link/..." word is taken as that interface's hardware address.
      if (w[i].rfind("link/", 0) == 0) out[name] = w[i + 1];
    }
  }
  return out;
}

TEST(Interfaces, MatchWhatTheSystemLists) {
  if (kst_testing::find_program("ip").empty()) GTEST_SKIP() << "no ip program";
  // Family 0 asks for every family; the multisets must match including duplicates.
  const network::ifaddrs_t all = network::getifaddrs(0);
  EXPECT_EQ(listed_by_us(all), listed_by_ip());
  const auto macs = macs_by_ip();
  // at raises if an interface has addresses but `ip` listed no link for it, which fails the test.
  for (const auto& a : all) EXPECT_EQ(a.mac, macs.at(a.name)) << a.name;
  for (const auto& a : network::getifaddrs(AF_INET)) EXPECT_EQ(a.addr.family(), AF_INET);
  for (const auto& a : network::getifaddrs(AF_INET6)) EXPECT_EQ(a.addr.family(), AF_INET6);
  try {
    // An unsupported family must raise a BUG_exception with this message instead of returning a
    // list.
    network::getifaddrs(7);
    ADD_FAILURE() << "family 7 accepted";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "proto family 7 not supported");
  }
}

TEST(Interfaces, Masks) {
  const struct {
    sa_family_t family;
    unsigned prefix;
    const char* text;
  } cases[] = {
      {AF_INET, 32, "255.255.255.255"},
      {AF_INET, 0, "0.0.0.0"},
      {AF_INET, 20, "255.255.240.0"},
      {AF_INET, 40, "255.255.255.255"},
      {AF_INET6, 64, "[ffff:ffff:ffff:ffff::]"},
      {AF_INET6, 200, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
      {AF_INET6, 0, "[::]"},
  };
  for (const auto& c : cases) EXPECT_EQ(network::detail::make_mask(c.family, c.prefix).as_string(), c.text) << c.prefix;
}

TEST(Interfaces, Ipv6AsNumbers) {
  runtime::big::number n;
  int scope = -1;
  // The scope after "%" comes back through the pointer; nullptr at 408 is accepted when it is not
  // wanted.
  ASSERT_TRUE(network::ipv6_to_bignum("[::1%4]", n, &scope));
  EXPECT_TRUE(n.eq(1u));
  EXPECT_EQ(scope, 4);
  ASSERT_TRUE(network::ipv6_to_bignum("2001:db8::ff00:1", n, nullptr));
  // The number prints as 32 zero-filled hex digits, most significant first.
  EXPECT_EQ(runtime::hex::to_string(n, true, false), "20010db80000000000000000ff000001");
  in6_addr back;
  network::bignum_to_in6_addr(n, back);
  // Round trip: the in6_addr made back from the number prints the same as the address parsed
  // directly.
  EXPECT_EQ(network::sockaddr_t(asio::ip::make_address("2001:db8::ff00:1")).as_string(), [&] {
    network::sockaddr_t a;
    a.assign(back, 0);
    return a.as_string();
  }());
  // The largest value maps to all 16 bytes 0xFF.
  network::bignum_to_in6_addr(runtime::big::maximum, back);
  for (unsigned char byte : back.s6_addr) EXPECT_EQ(byte, 0xFF);
  // An empty text and an IPv4 text are refused.
  EXPECT_FALSE(network::ipv6_to_bignum("", n, nullptr));
  EXPECT_FALSE(network::ipv6_to_bignum("10.0.0.1", n, nullptr));
}

// In a network namespace of its own, with a veth pair this test makes: the list holds exactly
// what was set up.
TEST(Interfaces, InANamespaceWithAVethPair) {
  if (kst_testing::find_program("ip").empty()) GTEST_SKIP() << "no ip program";
  // The thread stores what it finds here and the checks run after join; isolated and running tell
  // how far it got.
  bool isolated = false, running = false;
  network::ifaddrs_t all, v4;
  network::supported_families_t families;
  // "untouched" shows whether format_mac left its output unchanged.
  std::string mac4 = "untouched", mac6 = "untouched", mac6_no_scope = "untouched";
  unsigned index = 0;
  std::vector<std::string> dumped;
  // The namespace belongs to this thread alone and goes with it.
  std::thread([&] {
    // If unshare fails the thread ends with isolated false and the test is skipped below.
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    for (const auto& command :
         std::vector<std::vector<std::string>>{{"link", "add", "kst-va", "type", "veth", "peer", "name", "kst-vb"},
                                               {"link", "set", "kst-va", "address", "02:00:00:00:00:01"},
                                               {"addr", "add", "10.200.0.1/24", "dev", "kst-va"},
                                               {"addr", "add", "10.200.1.1/32", "dev", "kst-va"},
                                               {"-6", "addr", "add", "fd00:200::1/64", "dev", "kst-va", "nodad"},
                                               {"link", "set", "kst-va", "up"},
                                               {"link", "set", "kst-vb", "up"}}) {
      // Results of these commands are not checked; a failed step shows up in the expectations
      // after join.
      ip(command);
    }
    // The kernel marks the link running (carrier on both ends) a moment after it is set up.
    running = kst_testing::wait_running("kst-va");
    if (!running) return;
    all = network::getifaddrs(0);
    v4 = network::getifaddrs(AF_INET);
    families = network::supported_families();
    index = ::if_nametoindex("kst-va");
    // With an empty list, format_mac still finds the MAC of the IPv4 address.
    network::detail::ip::detail::format_mac(mac4, asio::ip::make_address("10.200.1.1"), {});
    auto v6 = asio::ip::make_address_v6("fd00:200::1");
    v6.scope_id(index);
    // With its scope set to kst-va's index the IPv6 address is found in all; without a scope at
    // 458 the output is left unchanged.
    network::detail::ip::detail::format_mac(mac6, v6, all);
    network::detail::ip::detail::format_mac(mac6_no_scope, asio::ip::make_address("fd00:200::1"), all);
    // Captures Network lines at INFO so the dump below can be compared.
    kst_test::captured_lines log("CRIT,Network:INFO");
    all.dump(runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::msgclass::INFO));
    dumped = log.lines();
  }).join();
  if (!isolated) GTEST_SKIP() << "no network namespace can be made here";
  ASSERT_TRUE(running) << "kst-va never came up";

  std::multiset<std::string> va;
  for (const auto& a : all) {
    if (a.name != "kst-va") continue;
    va.insert(a.addr.as_string() + " " + a.netmask.as_string());
    EXPECT_EQ(a.mac, "02:00:00:00:00:01");
    EXPECT_TRUE(a.up);
    EXPECT_TRUE(a.multicast);
    EXPECT_FALSE(a.loopback);
  }
  const std::string scope = std::to_string(index);
  // The /24, /32 and /64 prefixes as masks, the IPv6 scope being kst-va's interface index.
  std::multiset<std::string> expected{"10.200.0.1 255.255.255.0", "10.200.1.1 255.255.255.255",
                                      "[fd00:200::1%" + scope + "] [ffff:ffff:ffff:ffff::]"};
  // The link-local address the system gives the interface when it comes up.
  for (const auto& a : all) {
    const std::string text = a.addr.as_string();
    if (a.name == "kst-va" && text.rfind("[fe80:", 0) == 0) expected.insert(text + " [ffff:ffff:ffff:ffff::]");
  }
  EXPECT_EQ(va, expected);
  // Two entries, as many as the IPv4 addresses added to kst-va.
  EXPECT_EQ(v4.size(), 2u);
  EXPECT_TRUE(families.ipv4);
  EXPECT_TRUE(families.ipv6);
  EXPECT_EQ(mac4, "02:00:00:00:00:01");
  EXPECT_EQ(mac6, "02:00:00:00:00:01");
  EXPECT_EQ(mac6_no_scope, "untouched");

  // The dump writes one header line and then one line per address.
  ASSERT_EQ(dumped.size(), all.size() + 1);
  EXPECT_EQ(dumped[0], "Network inf Found " + std::to_string(all.size()) + " network addresses");
  EXPECT_NE(std::find(dumped.begin(), dumped.end(),
                      "Network inf   kst-va, 10.200.0.1, netmask 255.255.255.0, UP, MULTICAST, 02:00:00:00:00:01"),
            dumped.end());
  // An IPv6 line adds "scopeid" with the index after the address.
  EXPECT_NE(std::find(dumped.begin(), dumped.end(),
                      "Network inf   kst-va, [fd00:200::1%" + scope + "] scopeid " + scope +
                          ", netmask [ffff:ffff:ffff:ffff::], UP, MULTICAST, 02:00:00:00:00:01"),
            dumped.end());
}

}  // namespace

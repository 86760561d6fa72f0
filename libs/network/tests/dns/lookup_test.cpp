/*
 * Runs the name and address lookups against the loopback dnsmasq that ResolverTest starts with the
 * k_test_hosts names. Results arrive as in_addr, as in6_addr with a scope, or as text lists in
 * which an optional :port is carried onto each address. The text helpers here turn binary results
 * into dotted or bracketed strings, so expected values read as written. Failures are checked
 * through error_text, which yields the thrown message or "(no error)". Server lists and timeouts
 * changed inside a test are put back by the fixture's TearDown.
 */
#include "network/dns/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/resolver_fixture.h"
#include "network/dns/inet.h"
#include "network/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;
using kst_testing::ResolverTest;

// Network-order IPv4 to dotted text, through the appending form of dinet_ntoa.
std::string text(const in_addr& a) {
  std::string t;
  dns::dinet_ntoa(a, t, true);
  return t;
}

// IPv6 plus scope to bracketed text, e.g. scope 2 gives [fe80::1%2].
std::string text(const dns::ip6pp_t& a) {
  std::string t;
  dns::dinet6_ntoa_ex(a.addr, t, a.scope);
  return t;
}

// Takes any list of in_addr or ip6pp_t; overloading picks the matching text helper.
template <class List>
std::vector<std::string> texts(const List& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(text(a));
  return out;
}

// Order-free comparison, since list results carry no fixed order.
std::multiset<std::string> sorted(const dns::strings_t& list) { return {list.begin(), list.end()}; }

TEST_F(ResolverTest, NamesToAddresses) {
  // The 0-suffixed forms return a pointer to a list; the _ex forms ask for IPv6 and accept a name
  // in brackets.
  EXPECT_EQ(texts(*dns::resolve_name0("www.test")), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(texts(*dns::resolve_name_ex0("www.test")), std::vector<std::string>{"[2001:db8::10]"});
  EXPECT_EQ(texts(*dns::resolve_name_ex0("[www.test]")), std::vector<std::string>{"[2001:db8::10]"});
  const auto multi = texts(*dns::resolve_name0("multi.test"));
  EXPECT_EQ(std::multiset<std::string>(multi.begin(), multi.end()),
            (std::multiset<std::string>{"192.0.2.20", "192.0.2.21", "192.0.2.22"}));
  // The plain forms return a single address.
  EXPECT_EQ(text(dns::resolve_name("v4only.test")), "192.0.2.11");
  int scope = -1;
  // resolve_name_ex returns a bare in6_addr and hands the scope back through the pointer, 0 for a
  // global address.
  EXPECT_EQ(text(dns::ip6pp_t{dns::resolve_name_ex("v6only.test", &scope), 0}), "[2001:db8::12]");
  EXPECT_EQ(scope, 0);
  // A name outside ASCII is asked for in its punycode form.
  EXPECT_EQ(texts(*dns::resolve_name0("b\xC3\xBC"
                                      "cher.test")),
            std::vector<std::string>{"192.0.2.30"});
  // With one argument, dinet_aton and dinet6_aton resolve names as well as literals.
  EXPECT_EQ(text(dns::dinet_aton("www.test")), "192.0.2.10");
  EXPECT_EQ(text(dns::dinet_aton("10.9.8.7")), "10.9.8.7");
  EXPECT_EQ(text(dns::ip6pp_t{dns::dinet6_aton("www.test"), 0}), "[2001:db8::10]");
}

TEST_F(ResolverTest, NameFailures) {
  EXPECT_EQ(error_text<ns::host_not_found_exception>([] { dns::resolve_name0("nowhere.test"); }),
            "unable to resolve address of host \"nowhere.test\" because of domain name not found");
  // A name with IPv4 addresses only has no IPv6 answer.
  EXPECT_EQ(error_text<ns::network_exception>([] {
              // Only the message's prefix is fixed; the reason after "because of" is left open.
              dns::resolve_name_ex("v4only.test", nullptr);
            }).rfind("unable to resolve address of host \"v4only.test\" because of ", 0),
            0u);
  // For these names the reason is the literal parse error for the family asked for, not "domain
  // name not found".
  EXPECT_EQ(error_text<ns::host_not_found_exception>([] { dns::resolve_name0("INVALID"); }),
            "unable to resolve address of host \"INVALID\" because of Invalid IPv4 address");
  EXPECT_EQ(error_text<ns::host_not_found_exception>([] { dns::resolve_name_ex0("[invalid]"); }),
            "unable to resolve address of host \"[invalid]\" because of Invalid IPv6 address");
}

// Special names and literals are answered without DNS (the servers here refuse everything),
// and such answers are not counted as lookups.
TEST_F(ResolverTest, SpecialNamesAndLiteralsWithoutDns) {
  // Any query would now fail, so each correct answer below proves no query was sent.
  dns::resolver::set_servers(kst_testing::closed_server());
  const auto before = lookups();
  // localhost matches in any case; lookups() reads the resolver's call counter, which must not
  // move.
  EXPECT_EQ(texts(*dns::resolve_name0("LocalHost")), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(texts(*dns::resolve_name_ex0("[localhost]")), std::vector<std::string>{"[::1]"});
  EXPECT_EQ(lookups(), before);
  EXPECT_EQ(texts(*dns::resolve_name0("10.1.2.3")), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(texts(*dns::resolve_name_ex0("[fe80::1%2]")), std::vector<std::string>{"[fe80::1%2]"});
  int scope = 0;
  dns::dinet6_aton_ex("fe80::5%7", &scope);
  EXPECT_EQ(scope, 7);

  dns::strings_t out;
  std::string error = "old";
  // On success the error string is set to empty, and the :80 port is added to both families'
  // addresses.
  dns::resolve_name("localhost:80", out, &error);
  EXPECT_EQ(sorted(out), (std::multiset<std::string>{"127.0.0.1:80", "[::1]:80"}));
  EXPECT_EQ(error, "");
}

TEST_F(ResolverTest, ListForm) {
  const struct {
    const char* name;
    std::multiset<std::string> entries;
    bool literal;  // passed through without touching the error output
  } cases[] = {
      {"www.test:443", {"192.0.2.10:443", "[2001:db8::10]:443"}, false},
      {"www.test", {"192.0.2.10", "[2001:db8::10]"}, false},
      {"v4only.test:80", {"192.0.2.11:80"}, false},
      {"[www.test]:8080", {"[2001:db8::10]:8080"}, false},  // brackets ask for IPv6
      {"10.0.0.1:443", {"10.0.0.1:443"}, true},
      {"[::1]:443", {"[::1]:443"}, true},
      {"[fe80::1%3]", {"[fe80::1%3]"}, true},
      {"[fe80::1%lo]:80", {"[fe80::1%lo]:80"}, true},  // a scope's name is not looked up
  };
  for (const auto& c : cases) {
    // out starts with one entry and error with "old": results must be appended, looked-up names
    // clear the error and literals leave it.
    dns::strings_t out{"kept"};
    std::string error = "old";
    dns::resolve_name(c.name, out, &error);
    EXPECT_EQ(out.front(), "kept") << c.name;
    out.pop_front();
    EXPECT_EQ(sorted(out), c.entries) << c.name;
    EXPECT_EQ(error, c.literal ? "old" : "") << c.name;
  }

  const struct {
    const char* name;
    const char* error;
  } failures[] = {
      {"invalid:443", "unable to resolve address of host \"invalid\" because of Invalid IPv4 address"},
      {"nowhere.test:80", "unable to resolve address of host \"nowhere.test\" because of domain name not found"},
      // A bare IPv6 address is cut at its last colon: what is left names no host.
      {"::1",
       "unable to resolve address of host \"::1\" because of an IPv6 address must be written in square brackets"},
  };
  // Each failure adds nothing to out and writes the full message.
  for (const auto& f : failures) {
    dns::strings_t out;
    std::string error;
    dns::resolve_name(f.name, out, &error);
    EXPECT_TRUE(out.empty()) << f.name;
    EXPECT_EQ(error, f.error);
  }
  dns::strings_t out;
  // A null error pointer is accepted when the lookup fails.
  dns::resolve_name("nowhere.test", out, nullptr);
  EXPECT_TRUE(out.empty());
}

TEST_F(ResolverTest, AddressesToNames) {
  char buf[256];
  // Both helpers write into the one shared buf; IPv6 names come back bracketed.
  const auto v4 = [&](const char* address) {
    in_addr a;
    inet_pton(AF_INET, address, &a);
    return std::string(dns::resolve_addr(a, buf, sizeof buf));
  };
  const auto v6 = [&](const char* address) {
    in6_addr a;
    inet_pton(AF_INET6, address, &a);
    return std::string(dns::resolve_addr(a, buf, sizeof buf, 0));
  };
  EXPECT_EQ(v4("192.0.2.10"), "www.test");
  EXPECT_EQ(v4("0.0.0.0"), "0");
  EXPECT_EQ(v4("127.0.0.1"), "localhost");
  EXPECT_EQ(v6("2001:db8::10"), "[www.test]");
  EXPECT_EQ(v6("::ffff:192.0.2.10"), "mapped.test");  // no brackets for an IPv4-mapped address
  EXPECT_EQ(v6("::1"), "[localhost]");
  EXPECT_EQ(error_text<ns::host_not_found_exception>([&] {
              v4("192.0.2.99");
            }).rfind("unable to resolve name of host \"192.0.2.99\" because of ", 0),
            0u);

  // A one-byte buffer holds only the terminator, so the result is the empty string.
  char one[1] = {'x'};
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  EXPECT_STREQ(dns::resolve_addr(loopback, one, sizeof one), "");

  // The sockaddr overload picks the family from the structure; AF_UNIX, number 1, is refused by
  // that number.
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::10", &sa6.sin6_addr);
  EXPECT_STREQ(dns::resolve_addr(reinterpret_cast<const sockaddr&>(sa6), buf, sizeof buf), "[www.test]");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(error_text<ns::dns_exception>(
                [&] { dns::resolve_addr(reinterpret_cast<const sockaddr&>(local), buf, sizeof buf); }),
            "unable to resolve address to host name because of unknown address family #1");
}

// Ascending priority always; within a priority each order comes up.
TEST_F(ResolverTest, SrvRecordsInPriorityThenWeightedOrder) {
  std::set<std::vector<std::string>> orders;
  // first-a and first-b share priority 10 with equal weight, so both of their orders should appear
  // over 40 runs; second.test, priority 20, is always third. out's old entry is replaced, not
  // kept.
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> out{"replaced"};
    dns::resolve_srv_record("_kstcs._tcp.test", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], "second.test:2195");
    orders.insert(out);
  }
  EXPECT_EQ(orders.size(), 2u);
  std::vector<std::string> out;
  EXPECT_EQ(error_text<ns::host_not_found_exception>([&] {
              dns::resolve_srv_record("_none._tcp.test", out);
            }).rfind("unable to resolve DNS SRV record of host \"_none._tcp.test\" because of ", 0),
            0u);
}

// The servers are asked one after another; the outcome of a walk in which all fail follows
// one rule: "not found" from any server wins over later failures, except a later cancellation.
TEST_F(ResolverTest, ServerWalkAndOutcome) {
  // A later server that answers wins over an earlier failure; "not found" holds against a later
  // closed or refusing server, while a later silent one leaves the walk cancelled.
  kst_testing::silent_server_t silent;
  kst_testing::dnsmasq_t::options_t refusing_options;
  refusing_options.local_domains = {"other"};
  kst_testing::dnsmasq_t refusing(refusing_options);
  const std::string known = dns_->server(), closed = kst_testing::closed_server();
  const std::string not_found = "domain name not found", cancelled = "dNS query cancelled";
  const struct {
    std::string servers;
    const char* name;
    std::string reason;  // empty: found
  } cases[] = {
      {closed + "," + known, "www.test", ""},
      {silent.server() + "," + known, "www.test", ""},
      {refusing.server() + "," + known, "www.test", ""},
      {"[::1]:" + std::to_string(dns_->port()), "www.test", ""},
      {known + "," + closed, "nowhere.test", not_found},
      {known + "," + refusing.server(), "nowhere.test", not_found},
      {closed + "," + known, "nowhere.test", not_found},
      {known + "," + silent.server(), "nowhere.test", cancelled},
      {silent.server() + "," + silent.server(), "www.test", cancelled},
  };
  for (const auto& c : cases) {
    dns::resolver::set_servers(c.servers);
    // Cases that should resolve must throw nothing, which error_text reports as "(no error)".
    const std::string message = error_text<ns::host_not_found_exception>([&] { dns::resolve_name0(c.name); });
    if (c.reason.empty()) {
      EXPECT_EQ(message, "(no error)") << c.servers;
    } else {
      EXPECT_EQ(message, std::string("unable to resolve address of host \"") + c.name + "\" because of " + c.reason)
          << c.servers;
    }
  }
}

// An answer too long for UDP comes over TCP; the wait ends with the answer, not at the
// server's time limit, although c-ares keeps the TCP connection open.
TEST_F(ResolverTest, AnswerOverTcp) {
  std::string hosts;
  // 60 A records of 16 bytes each come to about 960 bytes, past the classic 512-byte UDP answer.
  for (int i = 1; i <= 60; ++i) hosts += "198.51.100." + std::to_string(i) + " big.test\n";
  kst_testing::dnsmasq_t::options_t options;
  options.hosts = hosts;
  kst_testing::dnsmasq_t big(options);
  dns::resolver::set_servers(big.server());
  // 30 seconds and one try: finishing under 20 seconds shows the wait ended on the answer.
  dns::resolver::set_timeout(30, 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dns::resolve_name0("big.test")->size(), 60u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Descriptors above 1024 (beyond what select() can watch) work.
TEST_F(ResolverTest, HighDescriptors) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Room is needed for about 1100 taken descriptors plus the lookup's own sockets.
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
  std::vector<int> taken;
  // open returns the lowest free number, so filling everything below 1100 pushes the lookup's
  // sockets above 1024.
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    taken.push_back(fd);
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(texts(*dns::resolve_name0("www.test")), std::vector<std::string>{"192.0.2.10"});
  for (int fd : taken) ::close(fd);
}

}  // namespace

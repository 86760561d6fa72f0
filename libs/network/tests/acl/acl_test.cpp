/*
 * Checks parsing, containment and dump text of IPv4 and IPv6 networks, then the ACL text grammar,
 * permit decisions, XML output and swap. Failure cases parse each bad text twice. Quiet mode
 * (third argument true) throws a bare network_parse_errors_t code. Loud mode throws a formatted
 * exception whose message is compared.
 */
#include "network/acl/acl.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "temp_dir.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;
using network::acl_t;
using network::ip6_network_t;
using network::ip_network_t;

template <class Network>
std::string dumped(const Network& n) {
  std::string out;
  n.dump(out);
  return out;
}

// parse_acl adds to the list it is given, so each call here starts from a default acl_t.
acl_t parsed(const char* text) {
  acl_t acl;
  network::parse_acl(text, &acl);
  return acl;
}

TEST(IpNetworks, Ipv4Forms) {
  const struct {
    const char* text;
    const char* network;
  } cases[] = {
      {"10", "0.0.0.10/32"},        {"10.", "10.0.0.0/32"},        {"10.1", "10.1.0.0/32"},
      {"10.1.2.3/8", "10.1.2.3/8"}, {"0x0a000001", "10.0.0.1/32"}, {"192.168.1.255/0", "192.168.1.255/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumped(ip_network_t(c.text, 32, false)), c.network) << c.text;
  std::uint32_t address = 0;
  // inet_from_asc refuses a fifth part, the short form "1.256" and an empty text.
  EXPECT_FALSE(network::acl_parse::inet_from_asc("1.2.3.4.5", address));
  EXPECT_FALSE(network::acl_parse::inet_from_asc("1.256", address));
  EXPECT_FALSE(network::acl_parse::inet_from_asc("", address));
}

TEST(IpNetworks, Failures) {
  // 4294967328 is 2^32 + 32; cut to 32 bits it would read as the valid length 32, so its refusal
  // shows that the whole number is range-checked.
  const struct {
    const char* text;
    bool v6;
    network_parse_errors_t quiet;
    const char* message;
  } cases[] = {
      {"10.0.0.0/33", false, NPE_IPV4_PREFIX_RANGE,
       "invalid prefix length \"33\" because of it must be in range 0..32"},
      {"10.0.0.0/256", false, NPE_IPV4_PREFIX_RANGE,
       "invalid prefix length \"256\" because of it must be in range 0..32"},
      // Never cut to its low bits.
      {"10.0.0.0/4294967328", false, NPE_IPV4_PREFIX_RANGE,
       "invalid prefix length \"4294967328\" because of it must be in range 0..32"},
      {"10.0.0.0/x", false, NPE_PREFIX_NOT_NUMBER, nullptr},
      {"10.0.0.x/8", false, NPE_INVALID_IPV4,
       "invalid address \"10.0.0.x\" in IP network \"10.0.0.x/8\" because of it is not four numbers in range 0..255 "
       "delimited by period"},
      {"1.2.3.4.5", false, NPE_INVALID_IPV4,
       "invalid IP address \"1.2.3.4.5\" because of it is not four numbers in range 0..255 delimited by period"},
      {"x/99", false, NPE_INVALID_IPV4, nullptr},  // the address is reported before the length
      {"[fd00::]/129", true, NPE_IPV6_PREFIX_RANGE,
       "invalid prefix length \"129\" because of it must be in range 0..128"},
      {"[fd00::g]", true, NPE_INVALID_IPV6, nullptr},
  };
  // Constructed with true, a bad text throws only the code in `quiet`; constructed with false, it
  // throws ip_format_exception, and the message is compared only where one is given.
  for (const auto& c : cases) {
    try {
      if (c.v6)
        ip6_network_t(c.text, 128, true);
      else
        ip_network_t(c.text, 32, true);
      ADD_FAILURE() << c.text;
    } catch (network_parse_errors_t e) {
      EXPECT_EQ(e, c.quiet) << c.text;
    }
    const std::string message = error_text<ns::ip_format_exception>([&] {
      if (c.v6)
        ip6_network_t(c.text, 128, false);
      else
        ip_network_t(c.text, 32, false);
    });
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }
  }
  // A prefix that is not a number raises ip_network_format_exception; only the message's start is
  // fixed, because the reason after "because of " comes from the number parser.
  EXPECT_EQ(error_text<ns::ip_network_format_exception>([] {
              ip_network_t("10.0.0.0/x", 32, false);
            }).rfind("invalid prefix length \"x\" in IP network \"10.0.0.0/x\" because of ", 0),
            0u);
  EXPECT_EQ(error_text<ns::ip_format_exception>([] {
              ip6_network_t("[fd00::g]", 128, false);
            }).rfind("invalid address \"[fd00::g]\" because of unable to parse IPv6 address because of ", 0),
            0u);
  // check_len reads the length field alone, so a length set directly past 32 is refused both
  // loudly and quietly.
  ip_network_t wide;
  wide.length = 40;
  EXPECT_EQ(error_text<ns::ip_network_format_exception>([&] { wide.check_len(false); }),
            "invalid prefix length \"40\" because of it must be in range 0..32");
  EXPECT_THROW(wide.check_len(true), network_parse_errors_t);
}

TEST(IpNetworks, Containment) {
  const struct {
    const char* outer;
    const char* inner;
    bool contained;
  } v4[] = {{"0.0.0.0/0", "1.2.3.4", true},      {"10.0.0.0/8", "10.1.0.0/16", true},
            {"10.0.0.0/8", "10.0.0.0/7", false}, {"10.0.0.0/8", "11.0.0.0/16", false},
            {"10.1.2.3", "10.1.2.3", true},      {"10.1.2.3", "10.1.2.4", false}};
  for (const auto& c : v4) {
    EXPECT_EQ(ip_network_t(c.outer, 32, false).contains(ip_network_t(c.inner, 32, false)), c.contained)
        << c.outer << " " << c.inner;
  }
  // Under /33 the 33rd bit is the top bit of the third group: 0x7fff has it clear like 2001:db8::,
  // 0x8000 has it set, so only the first /48 is inside.
  const struct {
    const char* outer;
    const char* inner;
    bool contained;
  } v6[] = {{"[::]/0", "[fd00::1]", true},
            {"[2001:db8::]/33", "[2001:db8:7fff::]/48", true},
            {"[2001:db8::]/33", "[2001:db8:8000::]/48", false},
            {"[2001:db8::]/32", "[2001:db8::]/31", false}};
  for (const auto& c : v6) {
    EXPECT_EQ(ip6_network_t(c.outer, 128, false).contains(ip6_network_t(c.inner, 128, false)), c.contained)
        << c.outer << " " << c.inner;
  }
  // An IPv6 network parses without brackets too and still dumps bracketed.
  EXPECT_EQ(dumped(ip6_network_t("2001:db8::/32", 128, false)), "[2001:db8::]/32");
}

TEST(AccessLists, Grammar) {
  // The dump shows the priority letter (D or A), then allowed and denied IPv4 networks, then
  // allowed and denied IPv6 networks; tcp and ssl entries share these lists, and "//" after the
  // prefix is optional.
  acl_t acl = parsed("Priority deny Allow {tcp/10.0.0.0/8 tcp/[fd00::]/8} Deny {tcp/10.1.0.0/16}");
  EXPECT_TRUE(acl.enabled);
  EXPECT_TRUE(acl.deny_priority);
  std::string text;
  acl.dump(text);
  EXPECT_EQ(text, "D +IP: 10.0.0.0/8 -IP: 10.1.0.0/16 +IPv6: [fd00::]/8 -IPv6: ");

  acl = parsed("Priority allow Allow {tcp://1.2.3.4 ssl/5.6.7.8/30 ssl://[::1]}");
  text.clear();
  acl.dump(text);
  EXPECT_EQ(text, "A +IP: 1.2.3.4/32 5.6.7.8/30 -IP: +IPv6: [::1]/128 -IPv6: ");

  // Parsing adds to what is there; "none" (any case) only disables.
  network::parse_acl("Deny {tcp/9.9.9.9}", &acl);
  EXPECT_EQ(acl.denied4.size(), 1u);
  // "none" clears enabled but keeps both allowed networks; the empty text after it turns the list
  // on again with them still there.
  for (const char* none : {"none", "NONE", "None"}) {
    network::parse_acl(none, &acl);
    EXPECT_FALSE(acl.enabled);
    EXPECT_EQ(acl.allowed4.size(), 2u);
  }
  network::parse_acl("", &acl);
  EXPECT_TRUE(acl.enabled);
  EXPECT_EQ(acl.allowed4.size(), 2u);

  // A section name must be followed by a space before "{", only the tcp and ssl prefixes are
  // known, and the priority word must be lowercase although section names are capitalised.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"Allow{tcp/1.2.3.4}", "unknown ACL section Allow{tcp/1.2.3.4}"},
      {"Allow {udp/1.2.3.4}", "unknown ACL proto prefix in \"udp/1.2.3.4\""},
      {"Priority maybe", "unknown ACL priority maybe"},
      {"Priority Deny", "unknown ACL priority Deny"},
      {"Deny tcp/1.2.3.4", "ACL list \"Deny\" must start from '{'"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(error_text<ns::BUG_exception>([&] { network::parse_acl(r.text, nullptr); }), r.message);
  EXPECT_EQ(error_text<ns::ip_network_format_exception>([] { network::parse_acl("Allow {tcp/10.0.0.0/33}", nullptr); }),
            "invalid prefix length \"33\" because of it must be in range 0..32");
  // What was added before a failure stays.
  acl_t partial;
  EXPECT_THROW(network::parse_acl("Allow {tcp/1.1.1.1 tcp/1.1.1.x}", &partial), ns::ip_format_exception::shell);
  EXPECT_EQ(partial.allowed4.size(), 1u);
  // A failed parse leaves the networks stored before the bad entry but does not turn the list on.
  EXPECT_FALSE(partial.enabled);
}

TEST(AccessLists, Decisions) {
  const acl_t deny_first = parsed("Priority deny Allow {tcp/10.0.0.0/8} Deny {tcp/10.9.0.0/16}");
  const acl_t allow_first = parsed("Priority allow Allow {tcp/10.9.1.0/24} Deny {tcp/10.9.0.0/16}");
  const struct {
    const char* address;
    bool by_deny_first, by_allow_first;
  } cases[] = {
      {"tcp/10.1.2.3:2193", true, true},  {"ssl://10.9.1.1:1", false, true}, {"udp/10.9.2.1:1", false, false},
      {"tcp/11.0.0.1:2193", false, true}, {"tcp/[::1]:2193", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deny_first.permit(runtime::lstr_t(c.address)), c.by_deny_first) << c.address;
    EXPECT_EQ(allow_first.permit(runtime::lstr_t(c.address)), c.by_allow_first) << c.address;
  }
  // An enabled list with no networks refuses everything under deny priority, the acl_t default,
  // and permits everything under allow priority.
  acl_t empty;
  empty.enabled = true;
  EXPECT_FALSE(empty.permit(ip_network_t("1.2.3.4", 32, false)));
  empty.deny_priority = false;
  EXPECT_TRUE(empty.permit(ip6_network_t("::1", 128, false)));

  // permit reads a "proto/address:port" text; one without a port, or without a protocol prefix,
  // throws net_address_format_exception.
  const struct {
    const char* address;
    const char* message;
  } bad[] = {
      {"tcp/10.1.2.3", "invalid generic address \"tcp/10.1.2.3\" because it does not contain port/socket number"},
      {"tcp/:80", "invalid generic address \"tcp/:80\" because it does not contain port/socket number"},
      {"", "invalid generic address \"\" because it does not contain port/socket number"},
      {"10.1.2.3:80", "unknown generic address \"10.1.2.3:80\""},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(error_text<ns::net_address_format_exception>([&] { deny_first.permit(runtime::lstr_t(b.address)); }),
              b.message);
  }
  // A disabled list does not read the text.
  EXPECT_TRUE(acl_t().permit(runtime::lstr_t("garbage")));
}

// The XML puts priority first, then IPv4 before IPv6 in each section, indented by the given number
// of spaces.
TEST(AccessLists, XmlAndSwap) {
  acl_t acl = parsed("Priority deny Allow {tcp/10.0.0.0/8 tcp/[fd00::]/8} Deny {tcp/10.1.0.0/16}");
  kst_testing::temp_dir_t dir("kst-acl");
  const std::string path = dir / "acl.xml";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(acl.store_xml(file, 2));
  std::fclose(file);
  EXPECT_EQ(kst_testing::read_file(path),
            "  <priority mode=\"deny\"/>\n"
            "  <allow>\n"
            "    <ip address=\"10.0.0.0/8\"/>\n"
            "    <ip6 address=\"[fd00::]/8\"/>\n"
            "  </allow>\n"
            "  <deny>\n"
            "    <ip address=\"10.1.0.0/16\"/>\n"
            "  </deny>\n");
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full != nullptr) {
    // Unbuffered, so the write into /dev/full fails inside store_xml and is reported as false
    // rather than surfacing at fclose; skipped where /dev/full cannot be opened.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(acl.store_xml(full, 0));
    std::fclose(full);
  }

  acl_t other;
  // swap exchanges all state: acl takes the default disabled, empty list and other the parsed one.
  acl.swap(other);
  EXPECT_FALSE(acl.enabled);
  EXPECT_TRUE(acl.allowed4.empty());
  EXPECT_TRUE(other.enabled);
  EXPECT_EQ(other.allowed6.size(), 1u);
}

}  // namespace

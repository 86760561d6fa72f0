/*
 * Checks the server, datagram-server and client spec parsers by parsing spec strings and property
 * lists and comparing the results, rendered as address:port text, with expected values. A parsed
 * server spec is a variant whose alternative at index 1 holds the tcp descriptor, and the server
 * helper checks that index before reading it. The refusal tests compare the whole message of each
 * expected exception type, so any change to parser wording must be mirrored here. The last two
 * tests run under the resolver fixture and expect the addresses shown for names ending in .test.
 */
#include "network/spec/server_spec.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/resolver_fixture.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "text/error_text.h"

namespace {

namespace ns = exceptions_namespace;
using kst_testing::ResolverTest;

template <class Endpoint>
std::string text(const Endpoint& e) {
  return network::ip::format_ep(e.address(), e.port());
}

// Returns a reference into spec, so a caller binding it with auto& must keep spec alive. EXPECT_EQ
// only records a failure, so on a wrong index std::get still runs and throws
// std::bad_variant_access, which ends the test.
const network::tcp_server_descriptor& server(const network::server_spec_t& spec) {
  EXPECT_EQ(spec.index(), 1u);
  return std::get<1>(spec);
}

TEST(ServerSpec, Forms) {
  const auto s = network::parse_server_spec("ip(10.0.0.5), port(2193), discovery(yes), multicast(yes)");
  const auto& d = server(s);
  EXPECT_EQ(d.name, "kstcs");
  EXPECT_EQ(text(d.endpoint), "10.0.0.5:2193");
  ASSERT_TRUE(d.discovery.has_value());
  EXPECT_EQ(text(d.discovery->endpoint), "10.0.0.5:2193");
  EXPECT_EQ(text(*d.discovery->multicast), "231.0.0.1:2193");
  // The discovery ACL starts out disabled, with deny priority set.
  EXPECT_FALSE(d.discovery->acl.enabled);
  EXPECT_TRUE(d.discovery->acl.deny_priority);

  // Spaces around names and parentheses are tolerated, an empty ip gives the IPv4 any address, the
  // capitalized Yes is accepted, and port(0x10) is read as hexadecimal 16. auto copies the
  // descriptor out of the temporary spec.
  const auto any = server(network::parse_server_spec(" ip ( ) , discovery(Yes), port(0x10)"));
  EXPECT_EQ(text(any.endpoint), "0.0.0.0:16");
  EXPECT_EQ(text(any.discovery->endpoint), "0.0.0.0:16");
  // Discovery without a multicast property leaves the group empty.
  EXPECT_FALSE(any.discovery->multicast.has_value());

  // For an IPv6 server the default group is an ff18:: address with the IPv4 default group in its
  // low part. The descriptor is copied, so set_dummy_name can change it.
  auto v6 = server(network::parse_server_spec("ip([fd00::5]), name(main), discovery(yes), multicast(yes)"));
  EXPECT_EQ(v6.name, "main");
  EXPECT_EQ(text(v6.endpoint), "[fd00::5]:2193");
  EXPECT_EQ(v6.discovery->multicast->address(), asio::ip::make_address("ff18::231.0.0.1"));
  v6.set_dummy_name();
  EXPECT_EQ(v6.name, "dummy");

  // The scope id after % stays on the parsed address.
  const auto scoped = server(network::parse_server_spec("ip([fe80::1%3]), multicast-group([ff02::1]), multicast(yes)"));
  EXPECT_EQ(scoped.endpoint.address().to_v6().scope_id(), 3u);
  EXPECT_FALSE(scoped.discovery.has_value());  // a group without discovery is not used

  // As a list the "ip" pair may stand anywhere.
  const auto listed = server(
      network::parse_server_spec(std::vector<std::pair<std::string, std::string>>{{"port", "80"}, {"ip", "10.0.0.1"}}));
  EXPECT_EQ(text(listed.endpoint), "10.0.0.1:80");
}

TEST(ServerSpec, Refusals) {
  // Each spec and the exact text of its spec_parse_error. An empty string and a trailing comma
  // both leave an empty clause; the first clause is read as the protocol family, so port first is
  // refused as a family name. 65536 is one past the largest 16-bit port and the second port also
  // exceeds 64 bits, yet both give the same too-big message.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "there is no opening or closing brace in clause ''"},
      {"ip(1.2.3.4),", "there is no opening or closing brace in clause ''"},
      {"ip(1.2.3.4", "there is no opening or closing brace in clause 'ip(1.2.3.4'"},
      {"port(2193), ip(10.0.0.1)", "unknown protocol family name port"},
      {"ip([fd00::5]), multicast-group(231.0.0.1)",
       "discovery property specify ipv4 address, and ip property has ipv6 address"},
      {"ip(1.2.3.4), discovery(true)", "attribute \"discovery\" value \"true\" invalid, 'yes' or 'no' expected"},
      {"ip(1.2.3.4), colour(red)", "unknown property colour in server spec"},
      {"ip(1.2.3.4), port(65536)", "invalid port \"65536\" because of number is too big"},
      {"ip(1.2.3.4), port(18446744073709551696)", "invalid port \"18446744073709551696\" because of number is too big"},
      {"ip(1.2.3.4), port(1), port(2)", "property port repeated in server spec"},
      {"ip([fd00::1]), ip(1.2.3.4)", "property ip repeated in server spec"},
  };
  // Streaming c.text names the failing case in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<ns::spec_parse_error>([&] { network::parse_server_spec(c.text); }), c.message) << c.text;
  }
  // An empty property list has its own message, unlike the empty string, which fails on its
  // clause.
  EXPECT_EQ(error_text<ns::spec_parse_error>(
                [] { network::parse_server_spec(std::vector<std::pair<std::string, std::string>>{}); }),
            "empty server spec");
  // A dns first clause is reported as BUG_exception, not as an unknown family.
  EXPECT_EQ(error_text<ns::BUG_exception>([] { network::parse_server_spec("dns(x)"); }),
            "server spec is not supported");
  // A non-numeric port throws number_format_exception rather than spec_parse_error.
  EXPECT_THROW(network::parse_server_spec("ip(1.2.3.4), port(x)"), ns::number_format_exception::shell);
  // 4294967296 is one past the 32-bit range; both it and a non-number fail with network_exception
  // naming the scope text.
  for (const char* scope : {"4294967296", "x"}) {
    EXPECT_EQ(error_text<ns::network_exception>(
                  [&] { network::parse_server_spec(std::string("ip([fe80::1%") + scope + "])"); }),
              std::string("scope id \"") + scope + "\" is invalid");
  }
}

TEST(DatagramServerSpec, Forms) {
  const struct {
    const char* text;
    const char* endpoint;
    const char* multicast;  // null: none
  } cases[] = {
      {"", "0.0.0.0:2193", "231.0.0.1:2193"},
      {"udp/231.0.0.1:2193", "0.0.0.0:2193", "231.0.0.1:2193"},
      {"udp/231.0.0.1:3000-10.0.0.5", "10.0.0.5:3000", "231.0.0.1:3000"},
      {"udp://231.0.0.2-10.0.0.5:9-ignored", "10.0.0.5:2193", "231.0.0.2:2193"},
      {"10.0.0.5:4000", "10.0.0.5:4000", nullptr},
      {"udp/[ff02::1]:5000", "0.0.0.0:5000", "[ff02::1]:5000"},
  };
  for (const auto& c : cases) {
    const auto spec = network::parse_dg_server_spec(c.text);
    ASSERT_EQ(spec.index(), 1u);
    const auto& d = std::get<1>(spec);
    EXPECT_EQ(text(d.endpoint), c.endpoint) << c.text;
    EXPECT_EQ(d.multicast.has_value(), c.multicast != nullptr) << c.text;
    // Both conditions guard the dereference, so a presence mismatch reports a failure instead of
    // crashing.
    if (d.multicast.has_value() && c.multicast != nullptr) {
      EXPECT_EQ(text(*d.multicast), c.multicast) << c.text;
    }
  }
  // The datagram parser refuses tcp as a stream protocol, unknown schemes such as ftp as parse
  // errors, and srv as BUG_exception.
  EXPECT_EQ(error_text<ns::spec_parse_error>([] { network::parse_dg_server_spec("tcp/1.2.3.4"); }),
            "stream protocol tcp in datagram server spec");
  EXPECT_EQ(error_text<ns::spec_parse_error>([] { network::parse_dg_server_spec("ftp://1.2.3.4"); }),
            "unknown protocol name ftp");
  EXPECT_EQ(error_text<ns::BUG_exception>([] { network::parse_dg_server_spec("srv/x"); }),
            "server spec is not supported");
}

// A bare name resolves to its IPv4 answer and a bracketed one to its IPv6 answer. An unknown name
// throws host_not_found_exception from the server parser, while the datagram parser turns the
// failure into a spec_parse_error.
TEST_F(ResolverTest, SpecsWithNames) {
  EXPECT_EQ(text(server(network::parse_server_spec("ip(www.test)")).endpoint), "192.0.2.10:2193");
  EXPECT_EQ(text(server(network::parse_server_spec("ip([www.test])")).endpoint), "[2001:db8::10]:2193");
  EXPECT_THROW(network::parse_server_spec("ip(nowhere.test)"), ns::host_not_found_exception::shell);
  EXPECT_EQ(error_text<ns::spec_parse_error>([] { network::parse_dg_server_spec("nowhere.test"); }),
            "unable to resolve nowhere.test because of empty response returned");
}

TEST_F(ResolverTest, ClientSpecs) {
  // Each entry is the variant index followed by the endpoint text, so results of different
  // alternatives stay distinct; udp/ specs give index 3.
  const auto texts = [](const std::string& spec) {
    std::vector<std::string> out;
    for (const auto& v : network::parse_client_spec(spec)) {
      out.push_back(std::to_string(v.index()) + " " + std::visit([](const auto& e) { return text(e); }, v));
    }
    return out;
  };
  using list = std::vector<std::string>;
  EXPECT_EQ(texts(""), list{"1 127.0.0.1:2193"});  // no SRV record for the default name
  EXPECT_EQ(texts("ssl://10.0.0.5:443"), list{"1 10.0.0.5:443"});
  EXPECT_EQ(texts("[::1]"), list{"1 [::1]:2193"});
  EXPECT_EQ(texts("udp/"), list{"3 231.0.0.1:2193"});
  EXPECT_EQ(texts("udp/[]"), list{"3 [ff18::e700:1]:2193"});
  // A name with answers in both families gives one endpoint per answer, IPv4 first, each on the
  // given port.
  EXPECT_EQ(texts("www.test:80"), (list{"1 192.0.2.10:80", "1 [2001:db8::10]:80"}));
  // Each SRV target becomes one endpoint carrying that target's own port.
  const list srv = texts("srv/@test");
  ASSERT_EQ(srv.size(), 3u);
  // The two targets of the first priority in either order, then the second priority.
  EXPECT_EQ(std::set<std::string>(srv.begin(), srv.begin() + 2),
            (std::set<std::string>{"1 192.0.2.41:2193", "1 192.0.2.42:2194"}));
  EXPECT_EQ(srv[2], "1 192.0.2.43:2195");
  EXPECT_EQ(error_text<ns::spec_parse_error>([] { network::parse_client_spec("ftp/x"); }), "unknown protocol name ftp");
  // An SRV name without records throws host_not_found_exception.
  EXPECT_THROW(network::parse_client_spec("srv/none@test"), ns::host_not_found_exception::shell);
}

}  // namespace

/*
 * Checks the host and port parsers and the URL rewriting of IPv6 scopes. Each case pairs a text
 * with either its parts, joined by outcome, or the message of the net_address_format_exception it
 * raises. parse_host_port needs brackets around IPv6 and takes an optional port. parse_host also
 * takes bare IPv6 but no port. parse_proxy_host adds an optional scheme, and parse_port reads a
 * port alone.
 */
#include "network/address/host_port.h"

#include <net/if.h>

#include <string>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"

namespace {

namespace ns = exceptions_namespace;
using network::host_port_t;

// The parts of a text that parses, "[scheme]host|address|scope|port"; the reason of one that
// does not.
template <class Parse>
std::string outcome(Parse parse, const std::string& text) {
  try {
    const host_port_t h = parse(runtime::lstr_t(text));
    // host keeps the brackets; address is the IPv6 literal without them and stays empty for names
    // and IPv4; scope is the text after '%'. Scheme and host are joined with no separator.
    return h.scheme + h.host + "|" + h.address + "|" + h.scope + "|" + h.port;
  } catch (const ns::net_address_format_exception::shell& e) {
    return e.what();
  }
}

TEST(HostPort, HostAndPort) {
  // A numeric scope must fit 32 bits: 4294967295 passes, 4294967296 does not. A named scope may
  // hold letters, digits, '-', '.', '_' and '~', but not '/' or a second '%'. A 17-character name
  // is too long while an 11-character one passes.
  const std::pair<const char*, const char*> cases[] = {
      {"upn.example", "upn.example|||"},
      {"upn.example:8080", "upn.example|||8080"},
      {"10.0.0.1:1", "10.0.0.1|||1"},
      {"10.0.0.1:65535", "10.0.0.1|||65535"},
      {"[::1]", "[::1]|::1||"},
      {"[::1]:3128", "[::1]|::1||3128"},
      {"[fe80::1%254]:80", "[fe80::1%254]|fe80::1|254|80"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]|fe80::1|eth0|"},
      {"[fe80::1%veth-a.1_b~]", "[fe80::1%veth-a.1_b~]|fe80::1|veth-a.1_b~|"},
      {"[fe80::1%4294967295]", "[fe80::1%4294967295]|fe80::1|4294967295|"},
      {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]|::ffff:10.0.0.1||80"},
      // Refused: the brackets hold an IPv6 literal or nothing parses.
      {"", "no host"},
      {":8080", "no host"},
      {"[::1", "IPv6 closing bracket missed"},
      {"[::1]8080", "wrong characters after IPv6 address"},
      {"[::1]x", "wrong characters after IPv6 address"},
      {"[zz::1]", "invalid IPv6 address"},
      {"[]", "invalid IPv6 address"},
      {"[]:80", "invalid IPv6 address"},
      {"[:::1]", "invalid IPv6 address"},
      {"[127.0.0.1]", "invalid IPv6 address"},
      {"[upn.example]:80", "invalid IPv6 address"},
      {"[::1%]", "invalid IPv6 scope"},
      {"[fe80::1%4294967296]", "invalid IPv6 scope"},
      {"[fe80::1%99999999999999999999]", "invalid IPv6 scope"},
      {"[fe80::1%a-name-too-long-x]", "invalid IPv6 scope"},
      {"[fe80::1%et/h0]", "invalid IPv6 scope"},
      {"[fe80::1%eth0%1]", "invalid IPv6 scope"},
      // An IPv6 address without brackets is never cut at its first colon.
      {"2001:470::1", "IPv6 address must be put in brackets"},
      {"fd12:3456::1", "IPv6 address must be put in brackets"},
      {"::1", "IPv6 address must be put in brackets"},
      {"fe80::1%eth0", "IPv6 address must be put in brackets"},
      {"a b:80", "invalid host name"},
      {"tab\there", "invalid host name"},
      // Ports: a whole decimal number from 1 to 65535.
      {"upn.example:", "invalid port number"},
      {"upn.example:0", "invalid port number"},
      {"upn.example:65536", "invalid port number"},
      {"upn.example:4294967296", "invalid port number"},
      {"upn.example:3128x", "invalid port number"},
      {"upn.example:+80", "invalid port number"},
      {"upn.example: 80", "invalid port number"},
      {"upn.example:80:90", "invalid port number"},
      {"127.0.0.1:8080:", "invalid port number"},
      {"[::1]:", "invalid port number"},
      {"[::1]:0", "invalid port number"},
      {"[::1]:8888x", "invalid port number"},
      {"[::1]:8888:80", "invalid port number"},
      {"[::1]:8080:", "invalid port number"},
  };
  // 4294967296 is 2^32 and is refused rather than wrapping to 0; any second colon after the port
  // is refused too.
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(network::parse_host_port, text), expected) << text;
}

// A host alone takes an IPv6 literal without brackets too, and no port.
TEST(HostPort, HostAlone) {
  // A bare IPv6 literal is stored bracketed in host. Any unbracketed text with a colon is read as
  // IPv6, so "proxy.example:8080" fails as an invalid IPv6 address.
  const std::pair<const char*, const char*> cases[] = {
      {"proxy.example", "proxy.example|||"},
      {"10.0.0.1", "10.0.0.1|||"},
      {"::1", "[::1]|::1||"},
      {"[::1]", "[::1]|::1||"},
      {"fe80::1%254", "[fe80::1%254]|fe80::1|254|"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]|fe80::1|eth0|"},
      {"", "no host"},
      {"zz::1", "invalid IPv6 address"},
      {"proxy.example:8080", "invalid IPv6 address"},
      {"::1%", "invalid IPv6 scope"},
      {"[::1]:3128", "wrong characters after IPv6 address"},
      {"[::1", "IPv6 closing bracket missed"},
      {"a b", "invalid host name"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(network::parse_host, text), expected) << text;
}

// A proxy's host may follow a scheme that the transfer library takes for a proxy, in any case;
// the host after it is read as a host alone.
TEST(HostPort, ProxyHostWithItsScheme) {
  // Known schemes are http, https, socks4, socks4a, socks5 and socks5h, in any case and kept as
  // written; "socks" and an empty scheme are refused.
  const std::pair<const char*, const char*> cases[] = {
      {"proxy.example", "proxy.example|||"},
      {"fe80::1%254", "[fe80::1%254]|fe80::1|254|"},
      {"http://127.0.0.1", "http://127.0.0.1|||"},
      {"HTTPS://proxy.example", "HTTPS://proxy.example|||"},
      {"socks4://10.0.0.1", "socks4://10.0.0.1|||"},
      {"socks4a://proxy.example", "socks4a://proxy.example|||"},
      {"socks5://::1", "socks5://[::1]|::1||"},
      {"Socks5h://[fe80::1%eth0]", "Socks5h://[fe80::1%eth0]|fe80::1|eth0|"},
      {"ftp://proxy.example", "unknown proxy scheme \"ftp\""},
      {"socks://proxy.example", "unknown proxy scheme \"socks\""},
      {"://proxy.example", "unknown proxy scheme \"\""},
      {"http://", "no host"},
      {"http://zz::1", "invalid IPv6 address"},
      {"socks5://[::1", "IPv6 closing bracket missed"},
      {"http://[::1]:3128", "wrong characters after IPv6 address"},
      {"http://a b", "invalid host name"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(network::parse_proxy_host, text), expected) << text;
}

TEST(HostPort, PortAlone) {
  // Leading zeros are allowed (065535 is 65535), but not a sign, space, hex or trailing text,
  // within the same range of 1 to 65535.
  EXPECT_EQ(network::parse_port("1"), 1);
  EXPECT_EQ(network::parse_port("3128"), 3128);
  EXPECT_EQ(network::parse_port("065535"), 65535);
  for (const char* text : {"", "0", "65536", "3128x", "-1", " 80", "0x50"})
    EXPECT_THROW(network::parse_port(text), ns::net_address_format_exception::shell) << text;
}

// The transfer library reads "%25" before a scope (RFC 6874), and an interface's number.
TEST(HostPort, UrlForm) {
  // if_nametoindex returns 0 for an unknown interface, so the test stops unless an interface named
  // "lo" exists; its index is what url_form writes in place of the name.
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  ASSERT_NE(lo, "0");
  // "[fe80::1%25]" becomes "%2525": the scope "25" is encoded like any other, not taken as already
  // encoded. A literal that is not valid IPv6 passes unchanged, and a scheme and path are kept
  // around the host.
  const std::pair<std::string, std::string> cases[] = {
      {"upn.example:80", "upn.example:80"},
      {"[::1]:80", "[::1]:80"},
      {"[fe80::1%254]:80", "[fe80::1%25254]:80"},
      {"[fe80::1%25]", "[fe80::1%2525]"},
      {"[fe80::1%lo]:3128", "[fe80::1%25" + lo + "]:3128"},
      {"http://[fe80::1%lo]:80/update/products", "http://[fe80::1%25" + lo + "]:80/update/products"},
      {"ftp://[fe80::1%7]/f", "ftp://[fe80::1%257]/f"},
      {"socks5h://[fe80::1%7]:1080", "socks5h://[fe80::1%257]:1080"},
      {"[zz::1%7]", "[zz::1%7]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(network::url_form(text), expected) << text;

  // url_host gives a parsed host in URL form: IPv6 bracketed with its scope encoded, a name as it
  // is.
  EXPECT_EQ(network::parse_host("fe80::1%254").url_host(), "[fe80::1%25254]");
  EXPECT_EQ(network::parse_host("::1").url_host(), "[::1]");
  EXPECT_EQ(network::parse_host("upn.example").url_host(), "upn.example");
  try {
    // An interface name without an index makes url_form throw network_exception rather than pass
    // the name on.
    network::url_form("[fe80::1%no-such-if9]:80");
    ADD_FAILURE();
  } catch (const ns::network_exception::shell& e) {
    EXPECT_STREQ(e.what(), "no network interface is named \"no-such-if9\" (the scope of [fe80::1%no-such-if9])");
  }
}

}  // namespace

// The built program against a test update network served on the IPv6 loopback address too:
// servers and proxies written as IPv6 literals, and the name localhost, which has an IPv6 and
// an IPv4 address.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "netns.h"
#include "nginx.h"
#include "program_runner.h"
#include "tinyproxy.h"

namespace {

namespace upn = kst_testing::upn;
using derevoved_testing::program_run_t;

#define REQUIRE_IPV6_LOOPBACK()                                                                     \
  if (const std::string why = kst_testing::ipv6_loopback_unavailable(); !why.empty()) GTEST_SKIP() << why

const std::string r1 = "12020240101000000";

upn::network_t network() {
  upn::network_t network;
  network.products = {
      {"05-kstmeta", {{r1, {upn::make_file("meta.xml", 300, 6)}, {}}}},
      {"10-kstbases",
       {{r1, {upn::make_file("bases/a.dat", 6000, 1, true), upn::make_file("bases/b.dat", 5000, 2)}, {"bases"}}}},
  };
  return network;
}

class Ipv6Loopback : public ::testing::Test {
 protected:
  program_run_t run(const upn::served_network_t& network, const std::string& destination,
                    std::vector<std::string> more) const {
    more.insert(more.begin(), "--path=" + destination);
    return derevoved_testing::run_program(derevoved_testing::network_switches(network, more));
  }

  kst_testing::temp_dir_t dir_{"kst-derevoved-ipv6"};
};

// A repository and a mirror fetched from [::1] or from localhost are those fetched from 127.0.0.1.
TEST_F(Ipv6Loopback, EveryAddressGivesTheSameRepositoryAndMirror) {
  REQUIRE_IPV6_LOOPBACK();
  upn::serve_options_t both;
  both.ipv6 = true;
  upn::served_network_t served(network(), both);
  // The revisions' digest caches record the files' identities, which differ from run to run.
  const std::vector<std::string> skip = {".digests"};
  int runs = 0;
  for (const std::string mode : {"repository", "mirror"}) {
    std::map<std::string, std::string> over_ipv4;
    for (const std::string& server :
         {served.server(), served.server6(), "localhost:" + std::to_string(served.nginx().port())}) {
      SCOPED_TRACE(mode + " from " + server);
      const std::string destination = dir_ / ("run" + std::to_string(++runs));
      const program_run_t r = run(served, destination, {"--mode=" + mode, "--server=" + server});
      ASSERT_EQ(r.status, 0) << r.out;
      const auto fetched = derevoved_testing::snapshot(destination, skip);
      if (over_ipv4.empty()) {
        over_ipv4 = fetched;
        EXPECT_FALSE(fetched.empty());
      } else {
        EXPECT_EQ(derevoved_testing::differences(over_ipv4, fetched), "");
      }
    }
  }
}

// A proxy on [::1] carries the requests, named by the switch or by the configuration file (the
// address with or without brackets); so does a proxy named localhost.
TEST_F(Ipv6Loopback, AProxyOnTheIpv6Loopback) {
  REQUIRE_IPV6_LOOPBACK();
  if (const std::string why = kst_testing::tinyproxy_t::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const upn::served_network_t served(network());
  const kst_testing::tinyproxy_t proxy({.ipv6 = true});
  const std::string port = std::to_string(proxy.port());
  std::vector<std::vector<std::string>> cases = {{"--proxy-host=[::1]:" + port}, {"--proxy-host=localhost:" + port}};
  for (const char* host : {"::1", "[::1]"}) {
    const std::string config = dir_ / ("proxy-" + std::to_string(cases.size()) + ".xml");
    kst_testing::write_file(config, std::string(R"(<derevoved version="10"><update><proxy host=")") + host +
                                        R"(" port=")" + port + R"("/></update></derevoved>)");
    cases.push_back({"--config=" + config});
  }
  // The proxy logs each request it takes.
  const std::string products = "GET http://" + served.server() + served.base_path() + "products ";
  const auto carried = [&] {
    const std::string log = proxy.log();
    std::size_t count = 0;
    for (std::size_t at = log.find(products); at != std::string::npos; at = log.find(products, at + 1)) ++count;
    return count;
  };
  int runs = 0;
  for (const std::vector<std::string>& more : cases) {
    SCOPED_TRACE(more.front());
    const std::size_t before = carried();
    const program_run_t r = run(served, dir_ / ("run" + std::to_string(++runs)), more);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(carried(), before + 1) << proxy.log();
  }
}

// A link-local server and proxy reached by their scope, by number or by the interface's name,
// from the switches and from the configuration file: fe80::1 lies behind the interfaces of
// index 254 and 4 of the program's network namespace, each leading to a namespace of its own;
// the network and a proxy are served behind the first, a server and a proxy on the same ports
// behind the second, which gets nothing.
TEST_F(Ipv6Loopback, ALinkLocalServerAndProxyByTheirScope) {
  if (const std::string why = kst_testing::tinyproxy_t::unavailable(); !why.empty()) GTEST_SKIP() << why;
  kst_testing::link_local_twins_t net;
  if (!net.why.empty()) GTEST_SKIP() << net.why;

  const kst_testing::temp_dir_t empty("kst-derevoved-stray");
  std::optional<upn::served_network_t> served;
  std::optional<kst_testing::tinyproxy_t> proxy, stray_proxy;
  std::optional<kst_testing::nginx_t> stray_server;
  net.first.run([&] {
    upn::serve_options_t everywhere;
    everywhere.listen6 = "::";
    served.emplace(network(), everywhere);
    proxy.emplace(kst_testing::tinyproxy_options_t{.listen6 = "::"});
  });
  net.second.run([&] {
    stray_server.emplace(
        kst_testing::nginx_options_t{.root = empty.path(), .listen6 = "::", .port = served->nginx().port()});
    stray_proxy.emplace(kst_testing::tinyproxy_options_t{.listen6 = "::", .port = proxy->port()});
  });
  const std::string port = std::to_string(served->nginx().port());
  const std::string proxy_port = std::to_string(proxy->port());
  // The proxy reaches the network by the loopback address of its own namespace.
  const std::string behind_proxy = "--server=" + served->server();
  const auto config = [&](const std::string& host) {
    const std::string path = dir_ / ("proxy-" + host + ".xml");
    kst_testing::write_file(path, R"(<derevoved version="10"><update><proxy host=")" + host + R"(" port=")" +
                                      proxy_port + R"("/></update></derevoved>)");
    return "--config=" + path;
  };
  const std::vector<std::vector<std::string>> cases = {
      {"--server=[fe80::1%254]:" + port},
      {"--server=[fe80::1%v254]:" + port, "--mode=mirror"},
      {behind_proxy, "--proxy-host=[fe80::1%254]:" + proxy_port},
      {behind_proxy, "--proxy-host=[fe80::1%v254]:" + proxy_port},
      {behind_proxy, config("fe80::1%254")},
      {behind_proxy, config("[fe80::1%v254]")},
  };
  int runs = 0;
  net.client.run([&] {
    for (const std::vector<std::string>& more : cases) {
      SCOPED_TRACE(more.back());
      const program_run_t r = run(*served, dir_ / ("run" + std::to_string(++runs)), more);
      EXPECT_EQ(r.status, 0) << r.out;
    }
  });
  EXPECT_EQ(stray_server->access_log(), "");
  EXPECT_EQ(stray_proxy->log().find("GET http://"), std::string::npos) << stray_proxy->log();
  const std::string log = proxy->log();
  const std::string products = "GET http://" + served->server() + served->base_path() + "products ";
  std::size_t carried = 0;
  for (std::size_t at = log.find(products); at != std::string::npos; at = log.find(products, at + 1)) ++carried;
  EXPECT_EQ(carried, 4u) << log;
}

// Where the system cannot reach an IPv6 literal (here no socket can be opened, as on a host
// without IPv6), the run fails for the system's reason.
TEST_F(Ipv6Loopback, AnUnreachableLiteralFailsForTheSystemsReason) {
  const upn::served_network_t served(network());
  const std::string server = "[::1]:" + std::to_string(kst_testing::free_tcp_port());
  const std::string log = dir_ / "run.log";
  const program_run_t r = derevoved_testing::run_program(
      derevoved_testing::network_switches(served, {"--path=" + (dir_ / "repo"), "--server=" + server, "--log=" + log}),
      {"LD_PRELOAD=" KST_TEST_FAULTS_LIBRARY, "KST_FAULT_SOCKET=" + std::to_string(EAFNOSUPPORT) + ",0"});
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_TRUE(derevoved_testing::logged_error(
      kst_testing::read_file(log), "(servers: " + server +
                                       ") because of Couldn't connect to server (error 7) because of unable to open "
                                       "socket because of address family not supported by protocol (errno=97)"))
      << kst_testing::read_file(log);
}

}  // namespace

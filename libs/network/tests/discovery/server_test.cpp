/*
 * Tests the UDP discovery server. It answers a request that names it, compared without regard to
 * case, or an empty request, with its configured name, and only when its access list admits the
 * sender. An empty name is refused at creation. Across two network namespaces it is found by an
 * explorer through multicast. Most tests drive the io_context on the test thread with run_until;
 * the multicast test runs the server's io_context on a thread of its own through background, while
 * the test thread drives the explorer.
 */
#include "network/discovery/server.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "logging/capture.h"
#include "netns.h"
#include "network/discovery/explorer.h"
#include "network/exceptions/kinds.h"
#include "network/socket/utils.h"
#include "network/spec/server_spec.h"
#include "udp/drive.h"
#include "udp/peer.h"

namespace {

using asio::ip::make_address;
using endpoint = asio::ip::udp::endpoint;
using kst_network_testing::count_lines;
using kst_network_testing::run_until;
using kst_network_testing::udp_peer;
namespace d = network::discovery;

// Puts the descriptor in the variant's second alternative, the form d::server::create takes here.
network::dg_server_spec_t spec(const network::udp_discovery_descriptor& descriptor) {
  return network::dg_server_spec_t(std::in_place_index<1>, descriptor);
}

// Runs `io` on a thread of its own until the object goes.
class background {
 public:
  // The work guard keeps run() from returning while the server has nothing pending. restart() is
  // needed because each loop pass in the multicast test builds a new background over the same
  // io_context, and the run of the previous pass left it stopped.
  explicit background(asio::io_context& io)
      : work_(asio::make_work_guard(io)), thread_([&io] {
          io.restart();
          io.run();
        }) {}
  // Releasing the guard first lets run() return once no work is left; joining while the guard is
  // held would wait forever.
  ~background() {
    work_.reset();
    thread_.join();
  }

 private:
  // Declared before thread_, so the guard exists before the thread calls run() and run() cannot
  // return at once.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Requests from two sources, one of which the access list refuses: the name is compared without
// regard to case after conversion from UTF-8, an empty request asks for any server, and every
// request let through and asking for this server is answered with the name as configured.
TEST(DiscoveryServer, AnswersByNameAndAccessList) {
  kst_network_testing::every_line every;
  // The name holds a two-byte UTF-8 letter, 7 bytes in all, so case folding must work on decoded
  // text rather than bytes.
  const std::string name = "K\xC3\xA4stcs";  // "Kästcs"
  network::udp_discovery_descriptor descriptor;
  descriptor.acl.enabled = true;
  descriptor.acl.allow(network::ip_network_t("127.0.0.1", 32, false));
  asio::io_context io;
  udp_peer allowed(endpoint(make_address("127.0.0.1"), 0)), refused(endpoint(make_address("127.0.0.2"), 0));
  std::vector<std::string> lines;
  std::string log_name;
  {
    // Captured anew on each port tried: the lines are those of the server that got its port.
    std::optional<kst_test::captured_lines> log;
    // Each port tried rewrites descriptor.endpoint, so after the call it holds the port the server
    // actually got.
    d::server::shared s = kst_testing::open_on_free_port(
        [&](unsigned short port) {
          descriptor.endpoint = endpoint(make_address("127.0.0.1"), port);
          log.emplace("CRIT,Discovery/Server:DEBUG");
          return d::server::create(io, spec(descriptor), name);
        },
        kst_testing::free_udp_port);
    log_name = "udp://127.0.0.1:" + std::to_string(descriptor.endpoint.port());
    const struct {
      udp_peer* from;
      std::string request;
      bool answered;
    } cases[] = {
        {&allowed, "", true},
        {&allowed, "K\xC3\x84STCS", true},  // "KÄSTCS"
        {&allowed, "k\xC3\xA4stcs", true},  // twice in a row: answered twice
        {&allowed, "k\xC3\xA4stcs", true},
        {&allowed, "other", false},
        {&allowed, "K\xE4stcs", false},  // not UTF-8
        {&refused, "k\xC3\xA4stcs", false},
    };
    // Counting every request byte, including those skipped or refused, lets the wait below end
    // only once the server has read them all. Only then does the empty take from the refused peer
    // mean anything.
    std::uint64_t sent = 0;
    for (const auto& c : cases) c.from->send(c.request, descriptor.endpoint), sent += c.request.size();
    std::vector<std::pair<std::string, endpoint>> answers;
    ASSERT_TRUE(run_until(io, [&] {
      for (auto& a : allowed.take()) answers.push_back(a);
      return answers.size() == 4 && s->received_bytes() == sent;
    }));
    // sent_bytes counts only answer payloads: 4 answers of 7 bytes make 28.
    EXPECT_EQ(s->sent_bytes(), 4 * name.size());
    for (const auto& a : answers) {
      EXPECT_EQ(a.first, name);
      // Answers come from the very endpoint the server bound, not from another socket.
      EXPECT_EQ(a.second, descriptor.endpoint);
    }
    EXPECT_TRUE(refused.take().empty());
    lines = log->lines();
    // Dropping the handle ends the server, and its last log line, "dead", is read after the drop.
    s.reset();
    const auto last = log->lines();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "Discovery/Server db0 " + log_name + ": dead");
  }
  const std::string from_allowed = "udp://127.0.0.1:" + std::to_string(allowed.local().port());
  EXPECT_EQ(lines.front(), "Discovery/Server db0 " + log_name + ": created");
  // The empty request and the upper-case name are both logged as answered; non-ASCII bytes show
  // percent-escaped.
  EXPECT_EQ(count_lines(lines, log_name + ": request from " + from_allowed + " for <%Z>, answer it"), 1u);
  EXPECT_EQ(count_lines(lines, log_name + ": request from " + from_allowed + " for <K%C3%84STCS>, answer it"), 1u);
  // A different name and bytes that are not UTF-8 are skipped, not answered.
  EXPECT_EQ(count_lines(lines, " for <other>, skip it"), 1u);
  EXPECT_EQ(count_lines(lines, " for <K%E4stcs>, skip it"), 1u);
  // A refused sender's line carries no request text, only the ACL verdict.
  EXPECT_EQ(count_lines(lines, log_name + ": request from udp://127.0.0.2:" + std::to_string(refused.local().port()) +
                                   ", disabled by ACL"),
            1u);
}

// An empty name trips an assertion, thrown as a BUG_exception carrying the assertion text.
TEST(DiscoveryServer, AnEmptyNameIsRefused) {
  asio::io_context io;
  network::udp_discovery_descriptor descriptor;
  descriptor.endpoint = endpoint(make_address("127.0.0.1"), 0);
  try {
    d::server::create(io, spec(descriptor), "");
    ADD_FAILURE() << "created";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "assertion failed: !_name.empty()");
  }
}

// Servers and an explorer in two namespaces joined by a link: the server's socket names, and
// the default discovery groups of both families found across the link.
TEST(DiscoveryServer, FoundAcrossALinkByMulticast) {
  kst_testing::netns_t server_side, client_side;
  // The test is skipped where namespaces cannot be isolated, and the reason given is reported.
  if (!server_side.isolated()) GTEST_SKIP() << server_side.why();
  if (!client_side.isolated()) GTEST_SKIP() << client_side.why();
  server_side.link("kst-d0", client_side, "kst-d1");
  server_side.ip({"addr", "add", "10.0.0.5/24", "dev", "kst-d0"});
  // "nodad" makes the IPv6 address usable at once, without waiting for duplicate address
  // detection.
  server_side.ip({"-6", "addr", "add", "fd00::5/64", "dev", "kst-d0", "nodad"});
  client_side.ip({"addr", "add", "10.0.0.6/24", "dev", "kst-d1"});
  client_side.ip({"-6", "addr", "add", "fd00::6/64", "dev", "kst-d1", "nodad"});
  // The client needs a route for the IPv4 multicast range, so its group requests leave through
  // kst-d1.
  client_side.ip({"route", "add", "224.0.0.0/4", "dev", "kst-d1"});

  asio::io_context server_io, client_io;
  std::vector<std::string> names;
  // Returns the first line containing ": created", or an empty string when there is none.
  const auto created = [](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.find(": created") != std::string::npos) return l;
    }
    return std::string();
  };
  server_side.run([&] {
    network::udp_discovery_descriptor plain;
    plain.endpoint = endpoint(make_address("0.0.0.0"), 2193);
    for (const char* text : {"udp/231.0.0.1:2193", "udp/231.0.0.1:2193-10.0.0.5"}) {
      kst_test::captured_lines log("CRIT,Discovery/Server:DEBUG");
      d::server::create(server_io, network::parse_dg_server_spec(text), "kstcs");
      names.push_back(created(log.lines()));
    }
    kst_test::captured_lines log("CRIT,Discovery/Server:DEBUG");
    d::server::create(server_io, spec(plain), "kstcs");
    names.push_back(created(log.lines()));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Discovery/Server db0 mcast://231.0.0.1:2193: created",
                                             "Discovery/Server db0 mcast://231.0.0.1-10.0.0.5:2193: created",
                                             "Discovery/Server db0 udp://0.0.0.0:2193: created"}));

  const struct {
    const char* group;
    const char* any;
    const char* found;
  } families[] = {
      {"231.0.0.1", "0.0.0.0", "kstcs@tcp://10.0.0.5:2193"},
      {"ff18::231.0.0.1", "::", "kstcs@tcp://[fd00::5]:2193"},
  };
  // One pass per family: the IPv4 group, then an IPv6 group, each with the wildcard address of its
  // family.
  for (const auto& family : families) {
    SCOPED_TRACE(family.group);
    // Declared before s, so the server is destroyed first and the background thread is joined
    // after it.
    background answering(server_io);
    d::server::shared s;
    network::udp_discovery_descriptor descriptor;
    descriptor.endpoint = endpoint(make_address(family.any), 2193);
    descriptor.multicast = endpoint(make_address(family.group), 2193);
    server_side.run([&] { s = d::server::create(server_io, spec(descriptor), "kstcs"); });
    std::vector<std::string> calls;
    d::sh_explorer e;
    client_side.run([&] {
      // With first set, the first answer ends the exploration. The upper-case name still matches
      // "kstcs".
      e = d::async_explore(
          client_io, network::detail::datagram_endpoints_variant(std::in_place_index<1>, *descriptor.multicast),
          {runtime::timegap_t(5, 0), 4, "KSTCS", 1, true},
          [&](const std::optional<d::explorer::record>& r, const std::error_code& error, const d::sh_explorer&) {
            calls.push_back(r ? r->name + "@" + network::utils::get_addr(r->address)
                              : "end:" + std::to_string(error.value()));
          });
    });
    // Two calls are expected: one answer and the end.
    ASSERT_TRUE(run_until(client_io, [&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{family.found, "end:0"}));
    EXPECT_GT(s->received_bytes(), 0u);
    // sent_bytes is waited for rather than read once, because the server updates it on its own
    // thread.
    EXPECT_TRUE(run_until(client_io, [&] { return s->sent_bytes() > 0; }));
  }
}

}  // namespace

// The discovery layer under a transformation layer: a client in one network namespace finds
// discovery servers in another across a link; entries are tried in order, explorations before
// the connections to what they found, reasons collected and joined, and a restart goes back to
// the first entry. Entries that yield nothing usable are skipped.
#include "network/layers/discovery_layer.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "layers/layer_fixture.h"
#include "logging/capture.h"
#include "netns.h"
#include "network/discovery/explorer.h"
#include "network/discovery/server.h"
#include "udp/drive.h"

namespace {

using namespace kst_layer_testing;
using asio::ip::make_address;
namespace d = network::discovery;

// The "Discovery" lines that trace an attempt, without the subsystem and class.
std::vector<std::string> attempt_lines(kst_test::captured_lines& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    for (const char* head : {"Parse endpoint", "Got ", "Ignore ", "Unable to connect"}) {
      const std::size_t at = line.find(head);
      if (at != std::string::npos && line.rfind("Discovery ", 0) == 0) {
        out.push_back(line.substr(at));
        break;
      }
    }
  }
  return out;
}

// Each exploration ends at its first answer; a wait the far side meets however loaded the machine.
network::transformation_layer_options quick_exploration() {
  network::transformation_layer_options options;
  options.explore_settings = {runtime::timegap_t(2, 0), 2, std::string(), 1, true};
  return options;
}

// A discovery server named "kstcs" for both families on the far side of a link. Only its IPv6
// address accepts TCP connections: the server the IPv4 group finds refuses them.
class far_side {
 public:
  explicit far_side(kst_testing::netns_t& client) {
    if (!ns_.isolated() || !client.isolated()) return;
    ns_.link("kst-l0", client, "kst-l1");
    ns_.ip({"addr", "add", "10.0.0.5/24", "dev", "kst-l0"});
    ns_.ip({"-6", "addr", "add", "fd00::5/64", "dev", "kst-l0", "nodad"});
    client.ip({"addr", "add", "10.0.0.6/24", "dev", "kst-l1"});
    client.ip({"-6", "addr", "add", "fd00::6/64", "dev", "kst-l1", "nodad"});
    client.ip({"route", "add", "224.0.0.0/4", "dev", "kst-l1"});
    ns_.run([&] {
      for (const auto& [any, group] : {std::pair{"0.0.0.0", "231.0.0.1"}, std::pair{"::", "ff18::231.0.0.1"}}) {
        network::udp_discovery_descriptor descriptor;
        descriptor.endpoint = asio::ip::udp::endpoint(make_address(any), 2193);
        descriptor.multicast = asio::ip::udp::endpoint(make_address(group), 2193);
        servers_.push_back(d::server::create(
            io_.io, network::dg_server_spec_t(std::in_place_index<1>, descriptor), "kstcs"));
      }
      acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
          io_.io, asio::ip::tcp::endpoint(make_address("fd00::5"), 2193));
    });
    accept();
  }
  bool isolated() const { return ns_.isolated(); }
  const std::string& why() const { return ns_.why(); }
  int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_->async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
      if (error) return;
      ++accepted_;
      kept_.push_back(std::move(socket));
      accept();
    });
  }

  kst_testing::netns_t ns_;
  io_threads io_{1};
  std::vector<d::server::shared> servers_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<asio::ip::tcp::socket> kept_;
  std::atomic<int> accepted_{0};
};

// A client namespace linked to the far side, its layer and io threads made in it, and the
// attempt's log lines.
class DiscoveryLayerAcrossALink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!client.isolated()) GTEST_SKIP() << client.why();
    servers = std::make_unique<far_side>(client);
    if (!servers->isolated()) GTEST_SKIP() << servers->why();
    d::cache::explorer::reset();
    client.run([&] {
      io = std::make_unique<io_threads>();
      end = make_end(*io, quick_exploration());
    });
  }
  void TearDown() override {
    end.layer.reset();
    io.reset();
  }
  // Runs `job` in the client's namespace.
  void in_client(const std::function<void()>& job) { client.run(job); }

  kst_testing::netns_t client;
  std::unique_ptr<far_side> servers;
  kst_network_testing::every_line every;
  kst_test::captured_lines log{"CRIT,Discovery:DEBUG3"};
  std::unique_ptr<io_threads> io;
  end_t end;
};

// An empty specification explores the IPv4 group, tries the server it found, and only when that
// failed explores the IPv6 group; the server found there takes the connection.
TEST_F(DiscoveryLayerAcrossALink, AnEmptySpecExploresBothGroupsInTurn) {
  in_client([&] { end.layer->async_connect(" \t "); });
  ASSERT_TRUE(end.ev->wait_lines(1));
  EXPECT_EQ(end.ev->seen(), std::vector<std::string>{"connected true ''"});
  EXPECT_EQ(end.layer->get_name(), "tcp://[fd00::5]:2193");
  EXPECT_EQ(attempt_lines(log), (std::vector<std::string>{
                                    "Parse endpoints <udp/ udp/[]>",
                                    "Parse endpoint <udp/>",
                                    "Got datagram endpoint <udp://231.0.0.1:2193>, run server exploration",
                                    "Parse endpoint <udp/[]>",
                                    "Got datagram endpoint <udp://[ff18::e700:1]:2193>, run server exploration",
                                }));
  end.layer->disconnect();
  ASSERT_TRUE(end.ev->wait_lines(2));
  // The far side counts the connection when its own thread takes it, which may come after the
  // client saw it connected and even closed.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       servers->accepted() == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(servers->accepted(), 1);
}

// Every failure of an attempt is reported once, after the last entry, each reason after its
// endpoint; a server name before "@" is what the exploration asks for. A restart with wrap goes
// back to the first entry once.
TEST_F(DiscoveryLayerAcrossALink, ReasonsOfEveryEntryAndTheRestart) {
  in_client([&] { end.layer->async_connect("nobody@udp/ kstcs@udp/ tcp/10.0.0.5:99999 tcp/127.0.0.1:2193"); });
  ASSERT_TRUE(end.ev->wait_lines(1));
  const std::string reasons = end.ev->seen()[0];
  EXPECT_EQ(reasons.rfind("connected false 'tcp://10.0.0.5:2193: connection refused; ", 0), 0u) << reasons;
  EXPECT_NE(reasons.find("99999"), std::string::npos) << reasons;
  const std::string last = "; tcp://127.0.0.1:2193: connection refused'";
  EXPECT_EQ(reasons.substr(reasons.size() - last.size()), last) << reasons;
  const std::vector<std::string> first = attempt_lines(log);
  ASSERT_GE(first.size(), 8u);
  EXPECT_EQ(first[1], "Parse endpoint <nobody@udp/>");
  EXPECT_EQ(first[2], "Got datagram endpoint <nobody@udp://231.0.0.1:2193>, run server exploration");
  EXPECT_EQ(first[3], "Parse endpoint <kstcs@udp/>");
  EXPECT_EQ(first[4], "Got datagram endpoint <kstcs@udp://231.0.0.1:2193>, run server exploration");
  EXPECT_EQ(first[5], "Parse endpoint <tcp/10.0.0.5:99999>");
  EXPECT_EQ(first[6].rfind("Ignore invalid spec <tcp/10.0.0.5:99999> because of ", 0), 0u) << first[6];
  EXPECT_EQ(first[7], "Parse endpoint <tcp/127.0.0.1:2193>");
  EXPECT_EQ(first.back(), "Unable to connect because of there are no endpoints more");

  // Once more from the first entry, then the attempt ends again.
  in_client([&] { end.layer->async_connect_current(true); });
  ASSERT_TRUE(end.ev->wait_lines(2));
  EXPECT_EQ(end.ev->seen()[1], reasons);
  const std::vector<std::string> again = attempt_lines(log);
  EXPECT_EQ(std::vector<std::string>(again.begin() + static_cast<long>(first.size()), again.end()),
            std::vector<std::string>(first.begin() + 1, first.end()));
}

// An entry whose endpoints are all refused is skipped like one that does not parse: here the
// exploration cannot start (a time-to-live of 0), so the next entry is tried.
TEST(DiscoveryLayer, AnEntryWithoutUsableEndpointsIsSkipped) {
  kst_test::captured_lines log("CRIT,Discovery:DEBUG3");
  io_threads io;
  asio::ip::tcp::acceptor acceptor(io.io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
  network::transformation_layer_options options;
  options.explore_settings = {runtime::timegap_t(1, 0), 1, std::string(), 0, false};
  end_t end = make_end(io, options);
  end.layer->async_connect("udp/ " + spec_of(acceptor.local_endpoint().port()));
  ASSERT_TRUE(end.ev->wait_lines(1));
  EXPECT_EQ(end.ev->seen()[0], "connected true ''");
  const auto lines = attempt_lines(log);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "Ignore invalid endpoint in spec <udp/> because of ttl in settings cannot be zero");

  // With nothing else to try, the reason is reported.
  end.layer->async_connect("udp/");
  ASSERT_TRUE(end.ev->wait_lines(3));
  EXPECT_EQ(end.ev->seen()[2], "connected false 'ttl in settings cannot be zero'");
}

}  // namespace

#include "network/discovery/explorer.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "logging/capture.h"
#include "network/discovery/server.h"
#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "network/socket/utils.h"
#include "runtime/logging/log.h"
#include "udp/drive.h"
#include "udp/peer.h"

namespace {

using asio::ip::make_address;
using endpoint = asio::ip::udp::endpoint;
using kst_network_testing::count_lines;
using kst_network_testing::run_until;
using kst_network_testing::udp_peer;
namespace d = network::discovery;
namespace ns = exceptions_namespace;

runtime::timegap_t ms(std::int64_t n) { return runtime::timegap_t(n, -3); }

network::detail::datagram_endpoints_variant at(const endpoint& e) {
  return network::detail::datagram_endpoints_variant(std::in_place_index<1>, e);
}

// What an exploration reported: "<name>@<address>" per answer, "end:<code>" at the end.
struct outcome {
  std::vector<std::string> calls;
  std::vector<runtime::timegap_t> rtts;
  d::explorer_callback callback() {
    return [this](const std::optional<d::explorer::record>& r, const std::error_code& error, const d::sh_explorer& e) {
      EXPECT_NE(e, nullptr);
      if (!r) {
        calls.push_back("end:" + std::to_string(error.value()));
        return;
      }
      calls.push_back(r->name + "@" + network::utils::get_addr(r->address));
      rtts.push_back(r->rtt);
    };
  }
  bool ended() const { return !calls.empty() && calls.back().rfind("end:", 0) == 0; }
};

std::string tcp_text(const endpoint& e) { return "tcp://127.0.0.1:" + std::to_string(e.port()); }

// Runs `io` until the peer has a request; its bytes and source.
std::pair<std::string, endpoint> first_request(asio::io_context& io, udp_peer& server) {
  std::vector<std::pair<std::string, endpoint>> requests;
  EXPECT_TRUE(run_until(io, [&] {
    requests = server.take();
    return !requests.empty();
  }));
  return requests.empty() ? std::pair<std::string, endpoint>() : requests.front();
}

// Peers on loopback, each on a port of its own.
std::deque<udp_peer> loopback_peers(int count) {
  std::deque<udp_peer> peers;
  for (int i = 0; i < count; ++i) peers.emplace_back(endpoint(make_address("127.0.0.1"), 0));
  return peers;
}

// An explorer's target and four answering peers on loopback, with the explorer's traces.
struct answering_peers {
  kst_network_testing::every_line every;
  asio::io_context io;
  udp_peer server{endpoint(make_address("127.0.0.1"), 0)};
  std::deque<udp_peer> peers = loopback_peers(4);
  outcome got;
  kst_test::captured_lines log{"CRIT,Discovery/Explorer:TRACE"};
};

std::vector<std::string> show() {
  kst_test::captured_lines log("CRIT,Discovery/Explorer:DEBUG");
  d::cache::explorer::show(
      runtime::logging::is_logged(runtime::logging::SS_DISCOEXPL, runtime::logging::msgclass::DEBUG));
  return log.lines();
}

// Without a server: every request is sent, logged with the attempts left, and the end comes
// after the last wait; the outcome is cached, so the same exploration then ends at once
// without a request.
TEST(DiscoveryExplorer, NoServerRetriesThenAnswersFromTheCache) {
  d::cache::explorer::reset();
  kst_network_testing::every_line every;
  asio::io_context io;
  udp_peer sink(endpoint(make_address("127.0.0.1"), 0));
  const std::string where = "udp://127.0.0.1:" + std::to_string(sink.local().port());
  const d::explorer_settings settings{ms(100), 3, "kstcs", 1, false};
  outcome first;
  kst_test::captured_lines log("CRIT,Discovery/Explorer:TRACE");
  const d::sh_explorer e = d::async_explore(io, at(sink.local()), settings, first.callback());
  ASSERT_TRUE(run_until(io, [&] { return first.ended(); }));
  EXPECT_EQ(first.calls, std::vector<std::string>{"end:0"});
  const auto requests = sink.take();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.first, "kstcs");
  for (const char* left : {"2", "1", "0"}) {
    EXPECT_EQ(count_lines(log.lines(), "Send request to kstcs@" + where + ", " + left + " attemps left"), 1u) << left;
  }

  outcome again;
  const d::sh_explorer cached = d::async_explore(io, at(sink.local()), settings, again.callback());
  ASSERT_TRUE(run_until(io, [&] { return again.ended(); }));
  EXPECT_EQ(again.calls, std::vector<std::string>{"end:0"});
  EXPECT_TRUE(sink.take().empty());

  const auto listed = show();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], "Discovery/Explorer db0 Total 1 entry in discovery explorer cache");
  EXPECT_EQ(listed[1].rfind("Discovery/Explorer db0   127.0.0.1:" + std::to_string(sink.local().port()) +
                                " (name='kstcs' timeout=00.100 retries=3 ttl=1 first=no) expiring ",
                            0),
            0u)
      << listed[1];
  EXPECT_EQ(listed[2], "Discovery/Explorer db0     no data found");
  kst_test::captured_lines nothing("CRIT,Discovery/Explorer:DEBUG");
  d::cache::explorer::show(0);
  EXPECT_TRUE(nothing.lines().empty());
}

// Answers are filtered: a name in other letter case is the same server, a longer name another
// one, 00 01 opens no answer, and a sender is heard once. The end comes when the wait runs out,
// with no second request. The waits are far longer than the test takes to send the answers, even
// on a loaded machine.
TEST(DiscoveryExplorer, AnswersAreFilteredAndReportedInOrder) {
  d::cache::explorer::reset();
  answering_peers t;
  auto& [every, io, server, peers, got, log] = t;
  const d::sh_explorer e = d::async_explore(io, at(server.local()), {ms(2000), 2, "kstcs", 1, false}, got.callback());
  const endpoint explorer = first_request(io, server).second;
  peers[0].send("KSTCS", explorer);
  peers[0].send("kstcs", explorer);                  // heard already
  peers[1].send(std::string("\0\1A", 3), explorer);  // no answer, and the sender is heard
  peers[1].send("kstcs", explorer);
  peers[2].send("kstcs2", explorer);  // another server
  peers[3].send("kstcs", explorer);
  ASSERT_TRUE(run_until(io, [&] { return got.ended(); }));
  EXPECT_EQ(got.calls, (std::vector<std::string>{"KSTCS@" + tcp_text(peers[0].local()),
                                                 "kstcs@" + tcp_text(peers[3].local()), "end:0"}));
  for (const auto& rtt : got.rtts) EXPECT_GT(rtt.ticks, 0);
  EXPECT_TRUE(server.take().empty());
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Received answer from "), 6u);
  EXPECT_EQ(count_lines(lines, "Received answer from udp://127.0.0.1:" + std::to_string(peers[1].local().port()) +
                                   " <%00%01A>"),
            1u);
  EXPECT_EQ(count_lines(lines, "Ignore this answer because of it not a server answer"), 1u);
  EXPECT_EQ(count_lines(lines, "Ignore this answer because of we find other server"), 1u);

  // An empty name asks every server with an empty request and takes 00 02 and a lone 00 as answers.
  outcome any;
  const d::sh_explorer e2 = d::async_explore(io, at(server.local()), {ms(2000), 1, "", 1, false}, any.callback());
  const auto request = first_request(io, server);
  EXPECT_EQ(request.first, "");
  peers[0].send(std::string("\0\2", 2), request.second);
  peers[1].send(std::string("\0", 1), request.second);
  ASSERT_TRUE(run_until(io, [&] { return any.ended(); }));
  EXPECT_EQ(any.calls, (std::vector<std::string>{std::string("\0\2", 2) + "@" + tcp_text(peers[0].local()),
                                                 std::string("\0", 1) + "@" + tcp_text(peers[1].local()), "end:0"}));
}

// With `first` the first answer ends the exploration at once (the wait is far longer than the
// test may take); the answer is cached and reported again without a request.
TEST(DiscoveryExplorer, FirstAnswerEndsAtOnceAndIsCached) {
  d::cache::explorer::reset();
  asio::io_context io;
  udp_peer server(endpoint(make_address("127.0.0.1"), 0));
  udp_peer a(endpoint(make_address("127.0.0.1"), 0)), b(endpoint(make_address("127.0.0.1"), 0));
  const d::explorer_settings settings{runtime::timegap_t(60, 0), 1, "", 1, true};
  outcome got;
  const d::sh_explorer e = d::async_explore(io, at(server.local()), settings, got.callback());
  const endpoint explorer = first_request(io, server).second;
  a.send("one", explorer);
  b.send("two", explorer);
  ASSERT_TRUE(run_until(
      io, [&] { return got.ended(); }, std::chrono::seconds(20)));
  const std::vector<std::string> expected{"one@" + tcp_text(a.local()), "end:0"};
  EXPECT_EQ(got.calls, expected);
  // The outcome is stored once the cancelled wait has come back.
  ASSERT_TRUE(run_until(io, [&] { return show().size() == 3; }));

  outcome again;
  const d::sh_explorer cached = d::async_explore(io, at(server.local()), settings, again.callback());
  ASSERT_TRUE(run_until(io, [&] { return again.ended(); }));
  EXPECT_EQ(again.calls, expected);
  EXPECT_TRUE(server.take().empty());
  const auto listed = show();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].rfind("Discovery/Explorer db0     name 'one', RTT ", 0), 0u) << listed[2];
  EXPECT_NE(listed[2].find(", address " + tcp_text(a.local())), std::string::npos) << listed[2];
}

TEST(DiscoveryExplorer, InvalidSettingsSendNothing) {
  asio::io_context io;
  udp_peer sink(endpoint(make_address("127.0.0.1"), 0));
  const endpoint target = sink.local();
  const struct {
    d::explorer_settings settings;
    const char* message;
  } cases[] = {
      {{ms(100), 0, "", 1, false}, "retries count in settings cannot be zero"},
      {{ms(0), 1, "", 1, false}, "timeout in settings cannot be zero"},
      {{ms(100), 1, "", 0, false}, "ttl in settings cannot be zero"},
  };
  for (const auto& c : cases) {
    try {
      d::async_explore(io, at(target), c.settings, {});
      ADD_FAILURE() << c.message;
    } catch (const ns::BUG_exception::shell& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(d::async_explore(io, at(target), {ms(100), 1, "", 256, false}, {}), std::out_of_range);
  io.run();
  EXPECT_TRUE(sink.take().empty());
}

// Dropping the handle ends the exploration without a word; lifetimes of zero store nothing.
TEST(DiscoveryExplorer, DroppedHandlesAndLifetimes) {
  d::cache::explorer::reset();
  asio::io_context io;
  udp_peer sink(endpoint(make_address("127.0.0.1"), 0));
  outcome dropped;
  d::sh_explorer e = d::async_explore(io, at(sink.local()), {runtime::timegap_t(60, 0), 2, "a", 1, false},
                                      dropped.callback());
  first_request(io, sink);
  e.reset();
  // Its wait ended with it: nothing is left to run long before the wait would have run out.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(dropped.calls.empty());
  EXPECT_EQ(show().front(), "Discovery/Explorer db0 Total 0 entries in discovery explorer cache");

  io.restart();
  const auto lifetimes = d::cache::explorer::ttl();
  EXPECT_EQ(lifetimes, std::make_tuple(runtime::timegap_t(180, 0), runtime::timegap_t(10, 0)));
  d::cache::explorer::ttl({}, {});
  outcome got;
  e = d::async_explore(io, at(sink.local()), {ms(50), 1, "b", 1, false}, got.callback());
  ASSERT_TRUE(run_until(io, [&] { return got.ended(); }));
  EXPECT_EQ(show().front(), "Discovery/Explorer db0 Total 0 entries in discovery explorer cache");
  d::cache::explorer::ttl(std::get<0>(lifetimes), std::get<1>(lifetimes));
}

// An exploration hears a bounded number of senders; the rest are dropped with one line.
TEST(DiscoveryExplorer, SendersAreBounded) {
  if (!kst_network_testing::in_fresh_process({"KSTCSD_DISCOVERY_MAX_SENDERS=2"})) return;
  answering_peers t;
  auto& [every, io, server, peers, got, log] = t;
  const d::sh_explorer e = d::async_explore(io, at(server.local()), {ms(2000), 1, "", 1, false}, got.callback());
  const endpoint explorer = first_request(io, server).second;
  for (auto& p : peers) p.send("x", explorer);
  ASSERT_TRUE(run_until(io, [&] { return got.ended(); }));
  EXPECT_EQ(got.calls.size(), 3u);
  EXPECT_EQ(count_lines(log.lines(), "Ignore answers from udp://127.0.0.1:" + std::to_string(peers[2].local().port()) +
                                         " and further senders because of 2 senders already heard"),
            1u);
  EXPECT_EQ(count_lines(log.lines(), "and further senders"), 1u);
}

TEST(DiscoveryExplorer, ObjectSizes) {
  std::vector<std::pair<std::string, unsigned>> seen;
  const auto report = [&](const char* label, unsigned size) { seen.emplace_back(label, size); };
  network::object_sizes::discovery::client(report);
  network::object_sizes::discovery::server(report);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("discovery client: input"), 0u));
  EXPECT_EQ(seen[1].first, "discovery server: input");
  EXPECT_GT(seen[1].second, 0u);
  EXPECT_THROW(network::object_sizes::discovery::client({}), std::bad_function_call);
  EXPECT_THROW(network::object_sizes::discovery::server({}), std::bad_function_call);
}

}  // namespace

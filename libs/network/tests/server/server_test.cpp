#include "network/server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "logging/capture.h"
#include "network/discovery/explorer.h"
#include "network/exceptions/kinds.h"
#include "network/spec/server_spec.h"
#include "udp/drive.h"

namespace {

using asio::ip::make_address;
using kst_network_testing::count_lines;
using kst_network_testing::run_until;
using tcp = asio::ip::tcp;

network::server_spec_t on_loopback(unsigned short port, const std::string& more = "") {
  return network::parse_server_spec("ip(127.0.0.1), port(" + std::to_string(port) + ")" + more);
}

// A server on a free port of 127.0.0.1, which `port` gets; `more` goes into its descriptor.
std::shared_ptr<network::server> on_free_port(asio::io_context& io, bool reuse_address, unsigned short& port,
                                              const std::string& more = "") {
  return kst_testing::open_on_free_port([&](unsigned short free) {
    port = free;
    return network::server::create(io, on_loopback(free, more), reuse_address);
  });
}

// Two clients connecting at the same time: each reaches the callback once, non-blocking.
TEST(TcpServer, TwoClientsEachAcceptedOnce) {
  kst_network_testing::every_line every;
  kst_test::captured_lines log("CRIT,Socket/Server:DEBUG3");
  asio::io_context io;
  unsigned short port = 0;
  const auto s = on_free_port(io, true, port);
  EXPECT_EQ(s->discovery_sent_bytes(), 0u);
  EXPECT_EQ(s->discovery_received_bytes(), 0u);
  std::vector<std::shared_ptr<tcp::socket>> accepted;
  s->start([&](const network::stream_socket_ptrs_variant& v) {
    ASSERT_EQ(v.index(), 1u);
    accepted.push_back(std::get<1>(v));
  });
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  clients.emplace_back(client_io);
  clients.emplace_back(client_io);
  std::vector<std::thread> connecting;
  for (auto& c : clients)
    connecting.emplace_back([&c, port] { c.connect(tcp::endpoint(make_address("127.0.0.1"), port)); });
  for (auto& t : connecting) t.join();
  ASSERT_TRUE(run_until(io, [&] { return accepted.size() == 2; }));
  EXPECT_EQ(s->accepted(), 2u);
  std::set<unsigned short> peers;
  for (const auto& a : accepted) {
    peers.insert(a->remote_endpoint().port());
    EXPECT_NE(::fcntl(a->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(peers, (std::set<unsigned short>{clients[0].local_endpoint().port(), clients[1].local_endpoint().port()}));
  const std::string name = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(count_lines(log.lines(), name + ": socket placed in listen state with limit " + std::to_string(SOMAXCONN)),
            1u);
  EXPECT_EQ(count_lines(log.lines(), name + ": started to listen"), 1u);
  for (const auto& c : clients) {
    EXPECT_EQ(count_lines(log.lines(), name + ": new connection \"tcp://127.0.0.1:" +
                                           std::to_string(c.local_endpoint().port()) + "\" accepted"),
              1u);
  }
}

// An empty callback and a second start are refused and start nothing; a server whose port is
// taken is not made.
TEST(TcpServer, StartRulesAndATakenPort) {
  asio::io_context io;
  unsigned short port = 0;
  const auto s = on_free_port(io, false, port);
  try {
    s->start({});
    ADD_FAILURE() << "an empty callback started the server";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "callback type for server cannot be empty");
  }
  unsigned first = 0, second = 0;
  s->start([&](const network::stream_socket_ptrs_variant&) { ++first; });
  try {
    s->start([&](const network::stream_socket_ptrs_variant&) { ++second; });
    ADD_FAILURE() << "started twice";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "tcp://127.0.0.1:" + std::to_string(port) + ": server already started");
  }
  tcp::socket client(io);
  client.connect(tcp::endpoint(make_address("127.0.0.1"), port));
  ASSERT_TRUE(run_until(io, [&] { return first == 1; }));
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(s->accepted(), 1u);

  try {
    network::server::create(io, on_loopback(port), false);
    ADD_FAILURE() << "a taken port was bound";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bind: ", 0), 0u) << e.what();
  }
}

// A descriptor with discovery runs a discovery server under its name on its address.
TEST(TcpServer, RunsADiscoveryServer) {
  asio::io_context io;
  unsigned short port = 0;
  const auto s = on_free_port(io, true, port, ", discovery(yes), name(central)");
  std::vector<std::string> found;
  const auto e = network::discovery::async_explore(
      io,
      network::detail::datagram_endpoints_variant(std::in_place_index<1>,
                                                  asio::ip::udp::endpoint(make_address("127.0.0.1"), port)),
      {runtime::timegap_t(5, 0), 2, "central", 1, true},
      [&](const std::optional<network::discovery::explorer::record>& r, const std::error_code&,
          const network::discovery::sh_explorer&) { found.push_back(r ? r->name : "end"); });
  ASSERT_TRUE(run_until(io, [&] { return found.size() == 2 && s->discovery_sent_bytes() > 0; }));
  EXPECT_EQ(found, (std::vector<std::string>{"central", "end"}));
  EXPECT_EQ(s->discovery_received_bytes(), 7u);
  EXPECT_EQ(s->discovery_sent_bytes(), 7u);
}

// The highest descriptor number in use (the listing's own left out).
int highest_descriptor() {
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(d)) {
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(d)) highest = std::max(highest, fd);
    }
    ::closedir(d);
  }
  return highest;
}

// An accept that fails for want of descriptors is logged and pauses accepting; releasing the
// server in the pause ends it for good.
TEST(TcpServer, AcceptFailurePausesAndReleaseEndsIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors while none is left";
#endif
  kst_test::captured_lines log("CRIT,Socket/Server:ERROR");
  asio::io_context io;
  unsigned short port = 0;
  auto s = on_free_port(io, true, port);
  unsigned accepted = 0;
  tcp::socket client(io);
  client.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  client.connect(tcp::endpoint(make_address("127.0.0.1"), port));
  // No descriptor is left for the accepted connection: the limit just above the highest in
  // use, the free numbers below it taken.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest_descriptor() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  s->start([&](const network::stream_socket_ptrs_variant&) { ++accepted; });
  const bool failed =
      run_until(io, [&] { return count_lines(log.lines(), ": accept operation failed because of ") == 1; });
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(count_lines(log.lines(), "tcp://127.0.0.1:" + std::to_string(port) +
                                         ": accept operation failed because of too many open files"),
            1u);
  // Descriptors are free again, but the waiting connection is not taken during the pause ...
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(accepted, 0u);
  // ... nor ever once the server is gone.
  s.reset();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace

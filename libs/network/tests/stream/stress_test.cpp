// A bounded stress run: clients that write while their peers close mid-write, reset, or read
// slowly and then go, and random bytes thrown at a TLS listener. Every socket must report its
// end once, every request callback must run, and no descriptor may be left open.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/requests/request_queue.h"
#include "network/setup/subsystems.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "socat.h"
#include "stream/stream_fixture.h"
#include "temp_dir.h"
#include "tls/pki.h"

namespace {

using namespace kst_stream_testing;
using network::request_queue;
using network::stream::data_buffer;
using network::stream::data_socket;
using network::stream::sh_data_socket;

// A peer that takes connections one after another, reads a little of each, slowly, and closes.
class slow_reader {
 public:
  explicit slow_reader(int connections) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        asio::ip::tcp::socket peer(io_);
        std::error_code error;
        acceptor_.accept(peer, error);
        if (error) return;
        char block[1024];
        for (int step = 0; step < 10 && !error; ++step) {
          peer.read_some(asio::buffer(block), error);
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ~slow_reader() { thread_.join(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(StreamStress, EverySocketEndsOnceEveryCallbackRunsAndNothingLeaks) {
  constexpr int rounds = 6;
  const auto& pki = kst_tls_testing::test_pki::instance();
  kst_testing::socat_listener_t closing(kst_testing::socat_listener_t::kind_t::close);
  kst_testing::socat_listener_t resetting(kst_testing::socat_listener_t::kind_t::reset);
  slow_reader slow(rounds);
  kst_testing::temp_dir_t dir("kst-stream-stress");
  std::string noise(16384, '\0');
  std::minstd_rand random(7);
  for (char& c : noise) c = static_cast<char>(random());
  kst_testing::write_file(dir / "noise", noise);

  std::atomic<int> requests{0}, completions{0}, accepted{0};
  std::vector<std::unique_ptr<recorder>> clients;
  {
    io_threads io(3);
    const int descriptors = open_descriptors();
    const auto listener = network::stream::listen_socket::tcp(
        io.io, io.io, "127.0.0.1", "0", 0,
        network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", ""),
        [&](const sh_data_socket&) {
          ++accepted;
          return true;
        },
        runtime::logging::SS_SOCKSERV, 1024, 8192, network::ip_v4_only);
    const std::string name = listener->get_name();
    const auto tls_port = static_cast<unsigned short>(std::stoi(name.substr(name.rfind(':') + 1)));
    std::vector<kst_testing::child_process_t> noisy;
    std::vector<sh_data_socket> sockets;
    for (int round = 0; round < rounds; ++round) {
      noisy.push_back(kst_testing::socat_send(tls_port, dir / "noise"));
      for (const unsigned short port : {closing.port(), resetting.port(), slow.port()}) {
        clients.push_back(std::make_unique<recorder>());
        recorder& r = *clients.back();
        // Writing starts once the connection is up: a socket that is not open drops what it is given.
        // (A connection reset before its connect completes never writes.)
        const auto write = [&requests, &completions](const sh_data_socket& s) {
          for (int part = 0; part < 4; ++part) {
            ++requests;
            s->send(data_buffer::take(request_queue::request::take(std::string(256 * 1024, 'w'),
                                                                   [&completions](bool) { ++completions; })));
          }
          return true;
        };
        const sh_data_socket s = data_socket::tcp(io.io, "127.0.0.1", std::to_string(port), 0, write,
                                                  r.received_into(), r.disconnected(), runtime::logging::SS_SOCKCLI,
                                                  1024, 8192, network::ip_v4_only)
                                     .get();
        sockets.push_back(s);
      }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i]->wait_disconnected()) << "client " << i;
      sockets[i]->close();
    }
    std::this_thread::sleep_for(200ms);  // a second report would show now
    for (std::size_t i = 0; i < clients.size(); ++i)
      clients[i]->change([&] { EXPECT_EQ(clients[i]->disconnects.size(), 1U) << "client " << i; });
    for (kst_testing::child_process_t& p : noisy) p.wait();
    sockets.clear();
    listener->close();
    EXPECT_EQ(wait_descriptors(descriptors), descriptors);
  }
  EXPECT_GT(requests, 0);
  EXPECT_EQ(completions, requests) << "every request completed, sent or not";
  EXPECT_EQ(accepted, 0) << "random bytes never make a TLS connection";
}

}  // namespace

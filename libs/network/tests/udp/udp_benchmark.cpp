// Datagrams per second into a library UDP socket beside socat receiving the same stream, and
// the answers per second of a discovery server, in a network namespace of this program's own
// (on loopback when none can be made).
//
//   kstnetwork-core-udp-benchmark [seconds per figure, default 5]
//
// A sender thread sends 256-byte datagrams to the receiver as fast as it can for the whole
// period; a receiver's figure is what it took in, divided by the period. The discovery figure
// keeps 64 requests in flight and counts the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "netns.h"
#include "network/discovery/server.h"
#include "network/setup/subsystems.h"
#include "network/udp/socket.h"
#include "runtime/logging/logger.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t k_size = 256;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Sends 256-byte datagrams to the port until `stop`, in batches.
void blast(unsigned short port, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char payload[k_size] = {};
  constexpr int k_batch = 64;
  iovec parts[k_batch];
  mmsghdr messages[k_batch] = {};
  for (int i = 0; i < k_batch; ++i) {
    parts[i] = {payload, k_size};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stop.load(std::memory_order_relaxed)) ::sendmmsg(fd, messages, k_batch, 0);
  ::close(fd);
}

// Runs the sender for `seconds` and returns the datagrams the receiver counted meanwhile.
std::uint64_t measure(unsigned short port, int seconds, const std::function<std::uint64_t()>& counted) {
  std::atomic<bool> stop{false};
  const std::uint64_t before = counted();
  std::thread sender(blast, port, std::cref(stop));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::uint64_t after = counted();
  stop = true;
  sender.join();
  return after - before;
}

std::uint64_t file_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

double socat_rate(int seconds) {
  kst_testing::temp_dir_t dir("kst-udp-bench");
  const unsigned short port = kst_testing::free_udp_port();
  const std::string out = dir / "received";
  kst_testing::child_process_t socat(
      {"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1", "OPEN:" + out + ",creat,trunc"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // socat binds
  const std::uint64_t n = measure(port, seconds, [&] { return file_size(out) / k_size; });
  socat.stop();
  return static_cast<double>(n) / seconds;
}

double library_rate(int seconds) {
  asio::io_context io;
  const unsigned short port = kst_testing::free_udp_port();
  std::atomic<std::uint64_t> received{0};
  auto s = network::udp::socket::create(
      io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      [&](const network::ip::sh_buffer&, const asio::ip::udp::endpoint&, const network::udp::sh_socket&) {
        received.fetch_add(1, std::memory_order_relaxed);
      },
      runtime::logging::SS_NETWORK, false);
  std::thread runner([&] { io.run(); });
  const std::uint64_t n = measure(port, seconds, [&] { return received.load(); });
  s.reset();
  runner.join();
  return static_cast<double>(n) / seconds;
}

double discovery_rate(int seconds) {
  asio::io_context io;
  const unsigned short port = kst_testing::free_udp_port();
  network::udp_discovery_descriptor descriptor;
  descriptor.endpoint = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto server =
      network::discovery::server::create(io, network::dg_server_spec_t(std::in_place_index<1>, descriptor), "kstcs");
  std::thread runner([&] { io.run(); });

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  constexpr int k_window = 64;
  for (int i = 0; i < k_window; ++i) ::send(fd, "kstcs", 5, 0);
  std::uint64_t answers = 0;
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  while (clock_type::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {  // lost in a full buffer: fill the window again
      for (int i = 0; i < k_window; ++i) ::send(fd, "kstcs", 5, 0);
      continue;
    }
    char answer[64];
    while (::recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0) {
      ++answers;
      ::send(fd, "kstcs", 5, 0);
    }
  }
  ::close(fd);
  server.reset();
  runner.join();
  return static_cast<double>(answers) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  runtime::logging::drop_all_loggers();
  if (kst_testing::find_program("socat").empty()) {
    std::fprintf(stderr, "socat is needed\n");
    return 1;
  }
  kst_testing::netns_t netns;
  const auto run = [&](const std::function<void()>& job) {
    if (netns.isolated())
      netns.run(job);
    else
      job();
  };
  std::printf("%s\n", netns.isolated() ? "in a network namespace of its own" : ("on loopback: " + netns.why()).c_str());
  run([&] {
    const double socat = socat_rate(seconds);
    const double ours = library_rate(seconds);
    const double answers = discovery_rate(seconds);
    std::printf("256-byte datagrams received per second, %d s each:\n", seconds);
    std::printf("  socat -u UDP-RECV      %12.0f\n", socat);
    std::printf("  network::udp::socket   %12.0f  (%.2f of socat)\n", ours, socat > 0 ? ours / socat : 0.0);
    std::printf("discovery server answers per second (64 requests in flight): %.0f\n", answers);
  });
  return 0;
}

// One file moved one way over loopback, by the library and by the reference tools in the same
// run, each figure the best of three rounds:
//   plain:     a data socket sending the file into a socat sink, beside socat sending it there;
//   TLS 1.3:   a TLS data socket sending into `openssl s_server`, beside `openssl s_client`;
//   transport: a transport layer (its own read size) receiving from a socat sender, beside a socat
//              receiver.
//
//   build/libs/network/kstnetwork-core-stream-benchmark [MiB]     (1024 by default)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "network/requests/request_queue.h"
#include "network/setup/subsystems.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "network/transport/transport_layer.h"
#include "temp_dir.h"
#include "tls/self_signed.h"

namespace {

using clock_type = std::chrono::steady_clock;
using kst_testing::child_process_t;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// An io_context run by one thread for as long as the object lives.
struct io_thread {
  io_thread() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~io_thread() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

// Starts a listening peer on a free port (argument `at` of `argv` gets the port between `prefix`
// and `suffix`); throws when it does not come up. The peers take a connection more than the
// one measured: the probe that waits for them.
child_process_t listening(std::vector<std::string> argv, std::size_t at, unsigned short& port,
                          const std::string& prefix, const std::string& suffix, const std::string& input = "") {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = kst_testing::free_tcp_port();
    argv[at] = prefix + std::to_string(port) + suffix;
    child_process_t::options_t how;
    how.input_file = input;
    child_process_t p(argv, how);
    if (p.wait_for_tcp(port)) return p;
    p.stop();
  }
  throw std::runtime_error("a peer did not start: " + argv[0]);
}

// Seconds a data socket takes to write the file to the peer at `port`.
double socket_seconds(const std::string& path, unsigned short port, const network::tls::context::shared& tls) {
  io_thread io;
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false, ended = false;
  const auto start = clock_type::now();
  const network::stream::on_connected_callback up = [&](const network::stream::sh_data_socket&) {
    {
      const std::lock_guard lock(mutex);
      connected = true;
    }
    changed.notify_all();
    return true;
  };
  const network::stream::on_disconnected_callback down = [&](const std::string&) {
    {
      const std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  };
  const network::stream::sh_data_socket socket =
      tls ? network::stream::data_socket::ssl(io.io, "127.0.0.1", std::to_string(port), 0, tls, up, {}, down,
                                              runtime::logging::SS_SOCKCLI, 16384, 8192, network::ip_v4_only)
                .get()
          : network::stream::data_socket::tcp(io.io, "127.0.0.1", std::to_string(port), 0, up, {}, down,
                                              runtime::logging::SS_SOCKCLI, 16384, 8192, network::ip_v4_only)
                .get();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return connected || ended; });
    if (ended) return -1;
  }
  socket->send(network::stream::data_buffer::create_from_file(path));
  const bool written = socket->flush(runtime::timegap_t(600, 0));
  const double taken = seconds_since(start);
  socket->close();
  return written ? taken : -1;
}

// Seconds a transport layer takes to receive `size` bytes from the peer at `port`.
double transport_seconds(unsigned short port, unsigned long long size) {
  struct counter : network::transport_layer_events {
    void on_connected(bool ok, const std::string&) override {
      if (!ok) finish();
    }
    void on_disconnected(const std::string&) override { finish(); }
    void on_received(network::request_queue& data) override { received += data.data_size(); }
    void on_notify() override {}
    void finish() {
      {
        const std::lock_guard lock(mutex);
        done = true;
      }
      changed.notify_all();
    }
    std::atomic<unsigned long long> received{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  io_thread io;
  const auto events = std::make_shared<counter>();
  const auto layer = network::transport_layer::create(io.io, {});
  layer->subscribe(events);
  const auto start = clock_type::now();
  layer->async_connect(network::detail::stream_endpoints_variant(
      std::in_place_index<0>, asio::ip::make_address("127.0.0.1"), port));
  std::unique_lock lock(events->mutex);
  events->changed.wait(lock, [&] { return events->done; });
  const double taken = seconds_since(start);
  if (events->received != size) std::fprintf(stderr, "received %llu of %llu\n", events->received.load(), size);
  return events->received == size ? taken : -1;
}

double process_seconds(const std::vector<std::string>& argv, const std::string& input) {
  child_process_t::options_t how;
  how.input_file = input;
  const auto start = clock_type::now();
  child_process_t p(argv, how);
  return p.wait() == 0 ? seconds_since(start) : -1;
}

void report(const char* what, const char* ours, double our_best, const char* reference, double reference_best,
            unsigned long long size) {
  const double our_rate = static_cast<double>(size) / our_best / 1e6;
  const double reference_rate = static_cast<double>(size) / reference_best / 1e6;
  std::printf("%s\n  %-28s %8.1f MB/s\n  %-28s %8.1f MB/s  (%.2f of it)\n", what, reference, reference_rate, ours,
              our_rate, our_rate / reference_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const unsigned long long size = mib << 20;
  kst_testing::temp_dir_t dir("kst-stream-bench");
  const std::string file = dir / "data";
  {
    child_process_t::options_t quiet;
    child_process_t fill({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(mib)}, quiet);
    if (fill.wait() != 0) return 1;
  }
  const kst_tls_testing::self_signed_files certificate;
  // s_server ends its connections when its standard input ends: it gets a pipe that never does.
  const std::string never_ending = dir / "stdin";
  if (::mkfifo(never_ending.c_str(), 0600) != 0) return 1;
  const int held_open = ::open(never_ending.c_str(), O_RDWR);
  if (held_open < 0) return 1;
  const auto tls = network::tls::context::client(runtime::lstr_t(""));
  double plain_ours = 1e30, plain_socat = 1e30, tls_ours = 1e30, tls_openssl = 1e30, layer_ours = 1e30,
         layer_socat = 1e30;
  const auto best = [](const char* what, double& keep, double seconds) {
    if (seconds < 0) throw std::runtime_error(std::string("a round failed: ") + what);
    keep = std::min(keep, seconds);
  };
  try {
    for (int round = 0; round < 3; ++round) {
      unsigned short port = 0;
      const std::vector<std::string> sink = {"socat", "-u", "", "OPEN:/dev/null,wronly"};
      {
        child_process_t peer = listening(sink, 2, port, "TCP-LISTEN:", ",bind=127.0.0.1,reuseaddr,fork");
        best("plain_socat", plain_socat, process_seconds({"socat", "-u", "OPEN:" + file + ",rdonly",
                                           "TCP:127.0.0.1:" + std::to_string(port)}, ""));
        peer.stop();
      }
      {
        child_process_t peer = listening(sink, 2, port, "TCP-LISTEN:", ",bind=127.0.0.1,reuseaddr,fork");
        best("plain_ours", plain_ours, socket_seconds(file, port, nullptr));
        peer.stop();
      }
      const std::vector<std::string> server = {"openssl", "s_server", "-accept", "", "-cert",
                                               certificate.certificate(), "-key", certificate.key_file(),
                                               "-tls1_3", "-quiet"};
      {
        child_process_t peer = listening(server, 3, port, "127.0.0.1:", "", never_ending);
        best("tls_openssl", tls_openssl, process_seconds({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                           "-tls1_3", "-quiet", "-no_ign_eof", "-nocommands"},
                                          file));
        peer.stop();
      }
      {
        child_process_t peer = listening(server, 3, port, "127.0.0.1:", "", never_ending);
        best("tls_ours", tls_ours, socket_seconds(file, port, tls));
        peer.stop();
      }
      // The file is opened by each connection's own process (the listening address first, -U):
      // the probe's connection leaves it untouched.
      const std::vector<std::string> sender = {"socat", "-U", "", "OPEN:" + file + ",rdonly"};
      {
        child_process_t peer = listening(sender, 2, port, "TCP-LISTEN:", ",bind=127.0.0.1,reuseaddr,fork");
        best("layer_socat", layer_socat, process_seconds({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(port),
                                           "OPEN:/dev/null,wronly"}, ""));
        peer.stop();
      }
      {
        child_process_t peer = listening(sender, 2, port, "TCP-LISTEN:", ",bind=127.0.0.1,reuseaddr,fork");
        best("layer_ours", layer_ours, transport_seconds(port, size));
        peer.stop();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  ::close(held_open);
  std::printf("%llu MiB one way over loopback, best of 3\n", mib);
  report("plain", "data socket", plain_ours, "socat", plain_socat, size);
  report("TLS 1.3", "TLS data socket", tls_ours, "openssl s_client", tls_openssl, size);
  report("receiving", "transport layer", layer_ours, "socat", layer_socat, size);
  return 0;
}

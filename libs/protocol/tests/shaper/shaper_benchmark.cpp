// The shaper at 1,000,000 bytes per second beside the kernel's token bucket filter, in one run:
//   - tbf: 30,000,000 bytes sent by socat over a veth pair between two network namespaces made
//     here, the sending side shaped by `tc qdisc ... tbf rate 8mbit`;
//   - shaper: the same bytes as an upload through a shaper controller, its chunk commands sent
//     over a loopback TCP connection to a reader that parses them and acknowledges each chunk;
//   - unshaped: the same upload without a limit, for the CPU time the shaping costs (the CPU
//     time of the thread that runs the shaper and sends, the peer's reading not counted);
//   - timer floor: no shaper, only a timer that wakes every 100 ms (the emission interval of
//     such a rate) and writes that interval's bytes in chunks to the same kind of reader: what
//     any pacing at this rate costs this machine, for comparison.
// Goals: the shaper's rate error within 5% and at most tbf's own error + 2 points; the CPU time
// of the shaped run at most 1.5 times that of the unshaped run. Needs root (namespaces, tc).
// Usage: kstprotocol-shaper-benchmark [bytes, default 30000000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "network/timers/steady.h"
#include "protocol/command/builder.h"
#include "protocol/command/parser.h"
#include "protocol/shaper/controller.h"
#include "temp_dir.h"

namespace {

namespace shaper = network::proto::shaper;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t k_rate = 1000000;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// CPU time (user and system) of a thread so far.
double cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int run(const std::vector<std::string>& argv) {
  kst_testing::child_process_t child(argv);
  return child.wait();
}

// tbf on a veth pair between two namespaces; returns the seconds socat took for `size` bytes.
double tbf_seconds(const std::string& file, std::uint64_t size) {
  const std::string a = "kstshA" + std::to_string(getpid()), b = "kstshB" + std::to_string(getpid());
  struct namespaces {
    std::string a, b;
    ~namespaces() {
      run({"ip", "netns", "del", a});
      run({"ip", "netns", "del", b});
    }
  } cleanup{a, b};
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "netns", "add", a},
      {"ip", "netns", "add", b},
      {"ip", "link", "add", "veth0", "netns", a, "type", "veth", "peer", "name", "veth1", "netns", b},
      {"ip", "-n", a, "addr", "add", "10.199.0.1/24", "dev", "veth0"},
      {"ip", "-n", b, "addr", "add", "10.199.0.2/24", "dev", "veth1"},
      {"ip", "-n", a, "link", "set", "veth0", "up"},
      {"ip", "-n", b, "link", "set", "veth1", "up"},
      {"ip", "netns", "exec", a, "tc", "qdisc", "add", "dev", "veth0", "root", "tbf", "rate", "8mbit", "burst", "16kb",
       "latency", "200ms"},
  };
  for (const auto& argv : setup)
    if (run(argv) != 0) {
      std::fprintf(stderr, "set-up step \"%s ...\" failed (root is needed)\n", argv[1].c_str());
      std::exit(1);
    }
  kst_testing::child_process_t receiver(
      {"ip", "netns", "exec", b, "socat", "-u", "TCP-LISTEN:5000,reuseaddr", "OPEN:/dev/null"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = clock_type::now();
  if (run({"ip", "netns", "exec", a, "socat", "-u", "OPEN:" + file, "TCP:10.199.0.2:5000"}) != 0 ||
      receiver.wait() != 0) {
    std::fprintf(stderr, "socat failed\n");
    std::exit(1);
  }
  (void)size;
  return seconds_since(start);
}

struct entity_t : shaper::metadata_t {
  entity_t() { name = "bench"; }
  bool same(const shaper::metadata_t& other) const override { return &other == this; }
};

// Sends chunk commands over a connected socket; the reader acknowledges each chunk.
class sender : public shaper::if_client_out_t {
 public:
  sender(shaper::controller& c, int fd) : if_client_out_t(c), fd_(fd) { ready = true; }
  bool shaper_ready() const override { return true; }
  std::string shaper_name() const override { return "bench"; }
  network::request_queue shaper_chunk(network::request_queue&& chunk, const shaper::sh_metadata_t&,
                                      std::uint32_t offset, std::uint32_t length, std::uint32_t total) override {
    network::proto::cmd_builder b("CHUNK", true);
    b.reserve(2 * 11 + 2);
    b.append_space();
    b.append_number(offset);
    b.append_space();
    b.append_number(total);
    b.body(std::move(chunk));
    (void)length;
    return b.get();
  }
  std::uint32_t shaper_send(network::request_queue& command) override {
    std::vector<iovec> parts;
    for (auto* r = command.front(); r != nullptr; r = r->next()) {
      const asio::const_buffer bytes = r->const_buffer();
      parts.push_back({const_cast<void*>(bytes.data()), bytes.size()});
    }
    std::size_t left = 0;
    for (const iovec& p : parts) left += p.iov_len;
    for (std::size_t first = 0; left != 0;) {
      const ssize_t n = ::writev(fd_, parts.data() + first, static_cast<int>(parts.size() - first));
      if (n <= 0) return 0;
      left -= static_cast<std::size_t>(n);
      for (std::size_t done = static_cast<std::size_t>(n); done != 0;) {
        const std::size_t take = std::min(done, parts[first].iov_len);
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + take;
        parts[first].iov_len -= take;
        done -= take;
        if (parts[first].iov_len == 0) ++first;
      }
    }
    for (auto* r = command.front(); r != nullptr; r = r->next()) r->mark_as_send();
    command.clear();
    return 1;
  }

 private:
  int fd_;
};

// The peer: parses the chunk commands and acknowledges each.
class reader : public network::proto::cmd_parser_owner_t, public network::proto::text_proto_cmd_parser_events_t {
 public:
  std::string connection_name() const override { return "bench"; }
  std::uint32_t expected_received_seq() const override { return 0; }
  void advance_received_seq() override {}
  bool cmd_name_arrived(const std::string&) override { return true; }
  void cmd_header_parsed(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>&) override {}
  void cmd_complete(unsigned, boost::optional<unsigned> size, const boost::iterator_range<const char*>&,
                    std::vector<char>&) override {
    payload += size.value_or(0);
    client->shaper_acknowledge(0);
  }
  void cmd_body_piece_arrived(unsigned, unsigned) override {}

  std::shared_ptr<sender> client;
  std::uint64_t payload = 0;
};

struct result_t {
  double seconds;
  double cpu;
  std::uint64_t work, idle;  // serving passes in which transfers went ahead, and in which none did
};

struct connection_t {
  int out, in;
};

// A loopback TCP connection.
connection_t connect_loopback() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(out, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {out, in};
}

// One upload of `data` through a controller, limited to `rate` (unlimited when 0).
result_t shaped_upload(const std::string& data, std::uint64_t rate) {
  const connection_t connection = connect_loopback();
  const int out = connection.out, in = connection.in;

  // The shaper's side runs on this one thread: its workers, its timers and the sends.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  const auto start = clock_type::now();
  const std::uint64_t work_before = shaper::stat::work, idle_before = shaper::stat::idle;
  {
    shaper::controller controller(io, shaper::empty_bandwidths, 0, shaper::DEFAULT_CHUNK_SIZE);
    auto peer = std::make_shared<reader>();
    peer->client = std::make_shared<sender>(controller, out);
    std::thread receiving([&] {
      network::proto::cmd_parser parser(*peer, false, "rcv");
      auto events = std::shared_ptr<network::proto::text_proto_cmd_parser_events_t>(peer, peer.get());
      peer->set_cmd_listener(events);
      std::vector<char> block(64 * 1024);
      while (peer->payload < data.size()) {
        const ssize_t n = ::read(in, block.data(), block.size());
        if (n <= 0) break;
        parser.feed(block.data(), static_cast<unsigned>(n));
      }
    });
    auto limit = std::make_shared<shaper::bandwidths_t>();
    limit->id = "bench";
    limit->bandwidth = rate != 0 ? rate : shaper::bandwidth_t::unlimited;
    controller.enqueue(
        peer->client, std::make_shared<entity_t>(),
        network::request_queue::request::wrap_const_buf(data.data(), static_cast<unsigned>(data.size()), {}), limit);
    receiving.join();
  }
  const result_t result{seconds_since(start), cpu_seconds(io_thread), shaper::stat::work - work_before,
                        shaper::stat::idle - idle_before};
  work.reset();
  io.stop();
  io_thread.join();
  ::close(in);
  ::close(out);
  return result;
}

// CPU time of a thread woken every 100 ms that writes a tenth of `rate` each time, in chunks,
// until `size` bytes are written; a thread reads them.
double timer_floor(std::uint64_t size, std::uint64_t rate) {
  const connection_t connection = connect_loopback();
  const int out = connection.out, in = connection.in;
  std::thread reading([in] {
    std::vector<char> block(64 * 1024);
    while (::read(in, block.data(), block.size()) > 0) {
    }
  });
  asio::io_context io;
  const network::timers::sh_steady timer = network::timers::steady::create(io);
  const std::string chunk(shaper::DEFAULT_CHUNK_SIZE, 'p');
  std::uint64_t left = size;
  std::function<void()> arm = [&] {
    timer->expires_after(runtime::timegap_t(100, -3));
    timer->async_wait([&](const std::error_code& error) {
      if (error) return;
      for (std::uint64_t portion = rate / 10; portion != 0 && left != 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({portion, left, chunk.size()}));
        if (::write(out, chunk.data(), n) != static_cast<ssize_t>(n)) return;
        portion -= n;
        left -= n;
      }
      if (left != 0) arm();
    });
  };
  arm();
  double cpu = 0;
  std::thread io_thread([&] {
    io.run();
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  });
  io_thread.join();
  ::close(out);
  reading.join();
  ::close(in);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 30000000;
  kst_testing::temp_dir_t dir("kst-shaper-bench");
  const std::string file = dir / "payload";
  const std::string data(size, 'p');
  kst_testing::write_file(file, data);

  const double ideal = static_cast<double>(size) / k_rate;
  auto error_of = [&](double seconds) { return std::fabs(ideal / seconds - 1.0) * 100.0; };
  const double tbf = tbf_seconds(file, size);
  const result_t shaped = shaped_upload(data, k_rate);
  const result_t unshaped = shaped_upload(data, 0);
  const double floor = timer_floor(size, k_rate);
  std::printf("%llu bytes at %llu bytes per second (ideal %.2f s)\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(k_rate), ideal);
  std::printf("  tbf + socat   %7.2f s  %9.0f B/s  error %5.2f%%\n", tbf, size / tbf, error_of(tbf));
  std::printf("  shaper        %7.2f s  %9.0f B/s  error %5.2f%%  cpu %.3f s  passes %llu working, %llu idle\n",
              shaped.seconds, size / shaped.seconds, error_of(shaped.seconds), shaped.cpu,
              static_cast<unsigned long long>(shaped.work), static_cast<unsigned long long>(shaped.idle));
  std::printf("  unshaped      %7.2f s  %9.0f B/s                cpu %.3f s  passes %llu working, %llu idle\n",
              unshaped.seconds, size / unshaped.seconds, unshaped.cpu, static_cast<unsigned long long>(unshaped.work),
              static_cast<unsigned long long>(unshaped.idle));
  std::printf("  timer floor                                          cpu %.3f s\n", floor);
  std::printf("  shaped / unshaped cpu %.2f (timer floor / unshaped %.2f)\n", shaped.cpu / unshaped.cpu,
              floor / unshaped.cpu);
  return 0;
}

// Compressed transfer between two processes over loopback: text sent by a transformation layer
// through the deflate filter (level 8) and received by another process's transformation layer
// through the inflate filter, beside `gzip -8 -c | gzip -d` moving the same text in the same
// run (this program relays gzip's output into gzip -d and counts it). Prints both throughputs,
// their ratio, and the bytes on the wire beside gzip -8's output.
//
//   build/libs/network/kstnetwork-core-filter-benchmark [MiB]     (256 by default)
#include <poll.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network/filters/zlib_filter.h"
#include "network/layers/transformation_layer.h"
#include "piped_process.h"
#include "runtime/logging/logger.h"
#include "stream/stream_fixture.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Each send hands the layer 1 MiB of the text, so a 256 MiB run makes 256 sends.
constexpr std::size_t k_chunk = 1 << 20;  // bytes per send
// At most this many sends wait for their callbacks at once; ours() blocks before the next send
// until a callback brings the count below it.
constexpr int k_window = 8;               // sends in flight

// Elapsed steady-clock time in seconds as a double, for the MB/s figures.
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Text with the redundancy of prose: words drawn from a vocabulary with a skewed frequency.
std::string make_text(std::size_t size) {
  // A fixed seed gives the same vocabulary and text in every run, so results can be compared
  // between runs.
  std::mt19937 random(1);
  std::vector<std::string> words;
  // The vocabulary has 4000 words of 2 to 10 random letters, since length is 2 plus random() % 9.
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    const int length = 2 + static_cast<int>(random() % 9);
    for (int j = 0; j < length; ++j) w += static_cast<char>('a' + random() % 26);
    words.push_back(w);
  }
  std::string text;
  text.reserve(size + 16);
  // With p = 0.002 the mean draw is about 499, so low indices dominate and a few words recur
  // often; the modulo below folds the rare draws of 4000 or more back into the vocabulary.
  std::geometric_distribution<int> pick(0.002);
  // Counts the characters on the current line, separator included; once it passes 72, a newline
  // takes the place of the space.
  int column = 0;
  while (text.size() < size) {
    const std::string& w = words[static_cast<std::size_t>(pick(random)) % words.size()];
    text += w;
    column += static_cast<int>(w.size()) + 1;
    if (column > 72) {
      text += '\n';
      column = 0;
    } else {
      text += ' ';
    }
  }
  // The last word and separator can overshoot by up to 11 bytes, within the reserved 16; the
  // resize cuts the text to exactly size bytes.
  text.resize(size);
  return text;
}

// The receiving end: counts the decoded bytes and their CRC-32 until the peer disconnects.
class receiver : public network::transformation_layer_events {
 public:
  void on_connected(bool, const std::string&) override {}
  void on_disconnected(const std::string&) override {
    const std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  // Folds every buffer of the queue into the running CRC-32 and byte count, without the mutex;
  // receive() reads them only after on_disconnected has set done under it.
  void on_received(network::request_queue& data) override {
    for (auto* r = data.front(); r != nullptr; r = r->next()) {
      const asio::const_buffer b = r->const_buffer();
      crc = crc32(crc, static_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()));
      bytes += b.size();
    }
  }
  void on_notify() override {}
  void on_filter_error(const char* what) override { std::fprintf(stderr, "filter error: %s\n", what); }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::uint64_t bytes = 0;
  // zlib's starting CRC value; ours() computes its expected checksum from the same start.
  uLong crc = crc32(0, nullptr, 0);
};

// The second process: prints its port, takes one connection, prints "<bytes> <crc>" at its end.
int receive() {
  kst_stream_testing::io_threads io(1);
  // Port 0 lets the system pick a free port; it is printed and flushed at once, because the
  // parent's read_line waits for that line before connecting.
  asio::ip::tcp::acceptor acceptor(io.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  auto socket = std::make_shared<asio::ip::tcp::socket>(io.io);
  // Blocks until ours() connects.
  acceptor.accept(*socket);
  auto events = std::make_shared<receiver>();
  auto layer = network::transformation_layer::create(io.io, {});
  layer->subscribe(events);
  // The inflate filter goes in before attach, so the first bytes received already pass through it.
  layer->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
  layer->attach(network::stream_socket_ptrs_variant(std::in_place_index<0>, socket));
  std::unique_lock lock(events->mutex);
  // Waits for the peer to disconnect; the line printed next is what ours() compares with the
  // length and CRC of its text.
  events->changed.wait(lock, [&] { return events->done; });
  std::printf("%llu %lu\n", static_cast<unsigned long long>(events->bytes), events->crc);
  return 0;
}

// Reads a line from a non-blocking descriptor.
std::string read_line(int fd) {
  // Reads one byte at a time so nothing past the newline is taken from the pipe; a failed read
  // polls for up to a second and retries, and end of file returns what was read.
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return line;
    } else {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
    }
  }
}

// Records the outcome of async_connect and counts the sends whose callbacks have not yet run, all
// under mutex.
class sender : public network::transformation_layer_events {
 public:
  void on_connected(bool ok, const std::string& reason) override {
    const std::lock_guard lock(mutex);
    connected = ok;
    failure = reason;
    answered = true;
    changed.notify_all();
  }
  void on_disconnected(const std::string&) override {}
  void on_received(network::request_queue&) override {}
  void on_notify() override {}
  void on_filter_error(const char*) override {}

  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false, connected = false;
  std::string failure;
  int in_flight = 0;
};

// Elapsed seconds, compressed bytes carried, and whether the far end got what was sent.
struct result_t {
  double seconds = 0;
  std::uint64_t wire = 0;
  bool intact = false;
};

// Runs this program again with --receive, connects to the port it prints, streams the text through
// deflate at level 8, and compares the peer's closing line with the text's length and CRC.
result_t ours(const std::string& self, const std::string& text, const std::string& log) {
  kst_testing::piped_process_t peer({self, "--receive"}, log);
  const std::string port = read_line(peer.output());
  kst_stream_testing::io_threads io(1);
  auto events = std::make_shared<sender>();
  auto layer = network::transformation_layer::create(io.io, {});
  layer->subscribe(events);
  // The clock starts before connecting and stops after the peer's line arrives, so connection
  // setup and teardown are timed; starting the peer process is not.
  const auto start = clock_type::now();
  layer->async_connect("tcp/127.0.0.1:" + port);
  {
    std::unique_lock lock(events->mutex);
    events->changed.wait(lock, [&] { return events->answered; });
    if (!events->connected) {
      std::fprintf(stderr, "connect failed: %s\n", events->failure.c_str());
      std::exit(1);
    }
  }
  // Added after the connection is confirmed and before the first send, so every byte of the text
  // passes through the filter.
  layer->add_outcoming_filter(std::make_shared<network::zlib_deflate_filter>(8));
  for (std::size_t at = 0; at < text.size(); at += k_chunk) {
    {
      std::unique_lock lock(events->mutex);
      events->changed.wait(lock, [&] { return events->in_flight < k_window; });
      ++events->in_flight;
    }
    // The last chunk may be shorter; for sizes from main, which are whole MiB, every chunk is
    // full.
    const auto size = static_cast<unsigned>(std::min(k_chunk, text.size() - at));
    // The callback holds a shared pointer to events and, whatever its flag, frees a window slot
    // and wakes the waiting loop.
    layer->async_send(network::request_queue::request::wrap_const_buf(text.data() + at, size, [events](bool) {
      const std::lock_guard lock(events->mutex);
      --events->in_flight;
      events->changed.notify_all();
    }));
  }
  {
    std::unique_lock lock(events->mutex);
    // Waiting for every callback makes the counters read next cover all the sends.
    events->changed.wait(lock, [&] { return events->in_flight == 0; });
  }
  std::uint64_t wire_in, wire_out, data_in, data_out;
  // Only wire_out is used: the bytes that left after deflate.
  layer->get_traffic_stat(wire_in, wire_out, data_in, data_out);
  // Ending the connection ends the peer's wait and makes it print its line.
  layer->disconnect();
  const std::string line = read_line(peer.output());
  result_t r;
  r.seconds = seconds_since(start);
  r.wire = wire_out;
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  // The peer's line must match exactly, e.g. "268435456 " followed by the CRC for 256 MiB.
  r.intact = line == std::to_string(text.size()) + " " + std::to_string(crc);
  peer.stop();
  return r;
}

// gzip -8 -c FILE relayed into gzip -d; the relayed bytes are gzip's output.
result_t reference(const std::string& file, std::size_t size, const std::string& log) {
  // The clock starts before both gzip processes are launched, so their startup is timed.
  const auto start = clock_type::now();
  kst_testing::piped_process_t compress({"gzip", "-8", "-c", file}, log);
  kst_testing::piped_process_t decompress({"gzip", "-d", "-c"}, log);
  // Atomic because the drain thread adds to it while the main thread runs the relay loop.
  std::atomic<std::uint64_t> decoded{0};
  // Drains gzip -d concurrently; otherwise it could stall on a full output pipe while the relay
  // below stalls writing to its input.
  std::thread drain([&] {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(decompress.output(), buffer.data(), buffer.size());
      if (n > 0) {
        decoded += static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        return;
      } else {
        pollfd p{decompress.output(), POLLIN, 0};
        ::poll(&p, 1, 1000);
      }
    }
  });
  result_t r;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(compress.output(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      pollfd p{compress.output(), POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    r.wire += static_cast<std::uint64_t>(n);
    // Writes may be partial; the loop keeps writing the rest, polling for writability after a
    // failed write.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(decompress.input(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w > 0) {
        done += w;
      } else {
        pollfd p{decompress.input(), POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }
  // Closing gzip -d's input lets it finish and close its output, which ends the drain thread.
  decompress.close_input();
  drain.join();
  r.seconds = seconds_since(start);
  // Only the decoded length is checked here, not the content.
  r.intact = decoded == size;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::logging::drop_all_loggers();
  if (argc > 1 && std::string(argv[1]) == "--receive") return receive();
  // Size in MiB from the first argument; a non-numeric argument makes strtoul return 0.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // MiB to bytes, e.g. 256 << 20 = 268435456.
  const std::size_t size = mib << 20;
  kst_testing::temp_dir_t dir("kst-filter-bench");
  const std::string text = make_text(size);
  {
    FILE* f = std::fopen((dir / "text").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  char self[4096];
  // The running executable's path, so ours() can launch it as the receiver; readlink writes no
  // terminator, hence the room left for one and the explicit '\0'.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';

  // The two runs are sequential, so neither competes with the other for CPU.
  const result_t gz = reference(dir / "text", size, dir / "gzip.log");
  const result_t layer = ours(self, text, dir / "peer.log");
  // MB/s uses 10^6 bytes, although the size argument is in MiB.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("%zu MiB of text\n", mib);
  std::printf("gzip -8 -c | gzip -d:             %8.1f MB/s, %llu bytes compressed%s\n", mb / gz.seconds,
              static_cast<unsigned long long>(gz.wire), gz.intact ? "" : " (OUTPUT SIZE WRONG)");
  std::printf("transformation layers, deflate 8: %8.1f MB/s, %llu bytes on the wire%s\n", mb / layer.seconds,
              static_cast<unsigned long long>(layer.wire), layer.intact ? "" : " (DATA DAMAGED)");
  // Both runs move the same size, so gzip's seconds over the layer's seconds is the layer's
  // throughput relative to gzip's; the wire ratio compares the compressed byte counts.
  std::printf("throughput ratio %.2f (goal 0.6), wire ratio %.3f (goal at most 1.05)\n", gz.seconds / layer.seconds,
              static_cast<double>(layer.wire) / static_cast<double>(gz.wire));
  return gz.intact && layer.intact ? 0 : 1;
}

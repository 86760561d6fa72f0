// Commands through the text protocol layer between two processes on loopback, beside socat
// moving the same bytes, in one run. This process sends, kstprotocol-peer (sink mode, numbered
// lines) parses and counts, and answers "DONE" once it has everything.
//   1. 1 GiB as "DATA T65536" commands whose bodies are one shared 64 KiB block (no copies),
//      beside socat -u from /dev/zero to a socat -u listener writing to /dev/null. Goal: at
//      least half of socat's rate.
//   2. Commands per second for 100-byte commands, sent as one batch and in batches of at most
//      64 KiB.
// Usage: kstprotocol-layer-benchmark [MiB, default 1024] [short commands, default 2000000] [runs, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "child_process.h"
#include "layer/layer_fixture.h"
#include "protocol/command/builder.h"
#include "runtime/utils/shared_char_array.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using network::proto::cmd_builder;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One connection to the peer; `send` fills it and the time runs until "DONE" is back.
double through_layer(unsigned short port, std::uint32_t block_size,
                     const std::function<void(network::proto::text_protocol_layer&)>& send, const std::string& expected) {
  kst_proto_testing::io_threads_t io(1);
  network::proto::text_protocol_layer_options options;
  options.seq_numbers = true;
  options.block_size = block_size;
  const auto layer = network::proto::text_protocol_layer::create(io.io, options);
  const auto events = std::make_shared<kst_proto_testing::layer_events_t>();
  events->keep_commands = false;
  std::string done;
  events->on_command = [&](unsigned, const std::string& name, const std::string& params, std::vector<char>&) {
    if (name == "DONE") events->change([&] { done = params; });
  };
  events->listen_to(*layer, events);
  layer->async_connect("tcp/127.0.0.1:" + std::to_string(port));
  if (!events->wait_line("connected true ''")) fail("no connection to the peer");
  const auto start = clock_type::now();
  send(*layer);
  layer->async_send(cmd_builder("END", false).get());
  if (!events->wait([&] { return !done.empty(); }, std::chrono::minutes(10))) fail("no answer from the peer");
  const double seconds = seconds_since(start);
  if (done != expected) fail("the peer counted " + done + " instead of " + expected);
  layer->disconnect();
  events->wait_line("disconnected");
  return seconds;
}

double bulk_ours(unsigned short port, unsigned mebibytes) {
  const unsigned count = mebibytes * 16;
  const runtime::shared_char_array block(new char[65536]);
  std::fill(block.get(), block.get() + 65536, 'x');
  return through_layer(
      port, 0,
      [&](network::proto::text_protocol_layer& layer) {
        for (unsigned i = 0; i < count; ++i) {
          cmd_builder b("DATA", true);
          b.body(block, 65536);
          layer.async_send(b.get());
        }
      },
      std::to_string(count) + " " + std::to_string(static_cast<unsigned long long>(mebibytes) << 20));
}

double bulk_socat(const kst_testing::temp_dir_t& dir, unsigned mebibytes) {
  const unsigned short port = kst_testing::free_tcp_port();
  kst_testing::child_process_t::options_t options;
  options.output_file = dir / "socat-listen.log";
  kst_testing::child_process_t sink(
      {"socat", "-u", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "OPEN:/dev/null"},
      options);
  // Its own log says when it listens: a probe connection would be its only one.
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (kst_testing::read_file(options.output_file).find("listening on") == std::string::npos) {
    if (clock_type::now() > deadline) fail("socat does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = clock_type::now();
  kst_testing::child_process_t source(
      {"socat", "-u", "OPEN:/dev/zero,readbytes=" + std::to_string(static_cast<unsigned long long>(mebibytes) << 20),
       "TCP:127.0.0.1:" + std::to_string(port)});
  if (source.wait() != 0 || sink.wait() != 0) fail("socat failed");
  return seconds_since(start);
}

// `block_size` 0: the requests go out as one batch.
double short_ours(unsigned short port, unsigned count, std::uint32_t block_size) {
  // "PING" and a parameter: 100 bytes with the sequence number's digits and CR LF.
  return through_layer(
      port, block_size,
      [&](network::proto::text_protocol_layer& layer) {
        std::string param(100, 'p');
        for (unsigned i = 0; i < count; ++i) {
          // "<seq> PING <param>" CR LF
          const unsigned length = 92 - static_cast<unsigned>(std::to_string(i).size());
          cmd_builder b("PING", false);
          b.reserve(1 + length + 2);
          b.append_space();
          b.append(param.data(), length);
          layer.async_send(b.get());
        }
      },
      std::to_string(count) + " 0");
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned mebibytes = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1024;
  const unsigned shorts = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2000000;
  const unsigned runs = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 3;
  if (kst_testing::find_program("socat").empty()) fail("socat is needed");
  kst_testing::temp_dir_t dir("kst-layer-bench");
  const unsigned short port = kst_testing::free_tcp_port();
  kst_testing::child_process_t peer({KST_PROTOCOL_PEER, "sink", std::to_string(port), "1"});
  if (!peer.wait_for_tcp(port)) fail("the peer does not listen");

  double best_ours = 1e30;
  double best_socat = 1e30;
  double best_short = 1e30;
  double best_capped = 1e30;
  for (unsigned i = 0; i < runs; ++i) {
    const double s = bulk_socat(dir, mebibytes);
    const double o = bulk_ours(port, mebibytes);
    const double c = short_ours(port, shorts, 0);
    const double k = short_ours(port, shorts, 65536);
    std::printf("run %u: socat %.3f s, layer %.3f s, %u short commands %.3f s (64 KiB batches %.3f s)\n", i + 1, s,
                o, shorts, c, k);
    best_socat = std::min(best_socat, s);
    best_ours = std::min(best_ours, o);
    best_short = std::min(best_short, c);
    best_capped = std::min(best_capped, k);
  }
  std::printf("%u MiB between two processes on loopback (best of %u)\n", mebibytes, runs);
  std::printf("  socat -u               %8.3f s  %8.0f MiB/s\n", best_socat, mebibytes / best_socat);
  std::printf("  64 KiB-body commands   %8.3f s  %8.0f MiB/s  (%.2f of socat)\n", best_ours, mebibytes / best_ours,
              best_socat / best_ours);
  std::printf("  100-byte commands      %8.3f s  %8.0f commands/s\n", best_short, shorts / best_short);
  std::printf("    in 64 KiB batches    %8.3f s  %8.0f commands/s\n", best_capped, shorts / best_capped);
  return 0;
}

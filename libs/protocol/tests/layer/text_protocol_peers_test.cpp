// The text protocol layer against real peers on loopback: a second process of the library, a
// python3 script that sends good and broken lines (directly, or through a socat relay that cuts
// them into pieces of two bytes while the script trickles them), python3's ssl for start-TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "local_peer.h"
#include "layer/layer_fixture.h"
#include "network/filters/gost_filter.h"
#include "network/filters/zlib_filter.h"
#include "network/tls/context.h"
#include "protocol/command/builder.h"
#include "protocol/layer/alive_sender.h"
#include "starttls_peer.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using kst_proto_testing::io_threads_t;
using kst_proto_testing::layer_events_t;
using network::request_queue;
using network::proto::cmd_builder;
using network::proto::text_protocol_layer;
using strings = std::vector<std::string>;
using namespace std::chrono_literals;

// A client layer of this process and its events.
struct client_t {
  client_t(io_threads_t& io, bool seq_numbers, network::tls::context::shared tls = {}) {
    network::proto::text_protocol_layer_options options;
    options.seq_numbers = seq_numbers;
    options.ssl_context = std::move(tls);
    layer = text_protocol_layer::create(io.io, options);
    events->listen_to(*layer, events);
  }
  bool connect(unsigned short port, long connects = 1) {
    layer->async_connect("tcp/127.0.0.1:" + std::to_string(port));
    return events->wait_line("connected true ''", 60s, connects);
  }

  std::shared_ptr<layer_events_t> events = std::make_shared<layer_events_t>();
  std::shared_ptr<text_protocol_layer> layer;
};

// kstprotocol-peer answering every command with "ECHO <seq> <name> <params>".
struct echo_peer_t {
  explicit echo_peer_t(bool seq_numbers, const std::string& key = "")
      : started(kst_testing::start_listening_peer(
            "the protocol peer",
            [&](unsigned short port) -> strings {
              return {KST_PROTOCOL_PEER, "echo", std::to_string(port), seq_numbers ? "1" : "0", key};
            },
            dir / "peer.log")),
        port(started.port) {}
  kst_testing::temp_dir_t dir{"kst-protocol-peer"};
  kst_testing::listening_peer_t started;
  unsigned short port;
};

request_queue command(const std::string& name, const std::string& params) {
  cmd_builder b(name, false);
  b.reserve(static_cast<unsigned>(params.size()) + 3);
  b.append_space();
  b.append(params.data(), static_cast<unsigned>(params.size()));
  return b.get();
}

// Lines sent from three threads at once: each gets its number under the send lock, so the
// numbers are those the peer verifies in wire order. After a disconnect both directions count
// from 0 again.
TEST(TextProtocolPeers, NumbersFromThreadsLeaveInTheirOrder) {
  echo_peer_t peer(true);
  io_threads_t io(2);
  client_t client(io, true);
  ASSERT_TRUE(client.connect(peer.port));
  constexpr unsigned per_thread = 200;
  std::vector<std::vector<unsigned>> numbers(3);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (unsigned k = 0; k < per_thread; ++k)
        numbers[t].push_back(client.layer->async_send(command("PING", std::to_string(t) + " " + std::to_string(k))));
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(client.events->wait_lines(1 + 3 * per_thread)) << client.events->lines().size();

  const strings lines = client.events->lines();
  std::vector<bool> seen(3 * per_thread, false);
  for (unsigned t = 0; t < 3; ++t) {
    for (unsigned k = 0; k < per_thread; ++k) {
      const unsigned n = numbers[t][k];
      ASSERT_LT(n, 3 * per_thread);
      EXPECT_FALSE(seen[n]);
      seen[n] = true;
      if (k != 0) {
        EXPECT_GT(n, numbers[t][k - 1]);
      }
      // The peer answers in arrival order: its own number is the one it received.
      EXPECT_EQ(lines[1 + n], "cmd " + std::to_string(n) + " ECHO [" + std::to_string(n) + " PING " +
                                  std::to_string(t) + " " + std::to_string(k) + "]");
    }
  }

  client.layer->disconnect();
  ASSERT_TRUE(client.events->wait_line("disconnected"));
  ASSERT_TRUE(client.connect(peer.port, 2));
  EXPECT_EQ(client.layer->async_send(command("PING", "again")), 0u);
  EXPECT_TRUE(client.events->wait_line("cmd 0 ECHO [0 PING again]")) << client.events->lines().back();
}

// The keep-alive sender's lines through a real connection.
TEST(TextProtocolPeers, KeepAliveThroughTheLayer) {
  echo_peer_t peer(true);
  io_threads_t io;
  client_t client(io, true);
  ASSERT_TRUE(client.connect(peer.port));
  auto alive = network::proto::alive_sender::create(
      io.io, "agent 1", [layer = client.layer](request_queue&& q) { layer->async_send(std::move(q)); },
      runtime::timegap_t(20, -3));
  alive->arrived_updated(4096);
  EXPECT_TRUE(client.events->wait_line("cmd 1 ECHO [1 ALIVE 4096 0 agent%S1]"));
  alive.reset();
  EXPECT_EQ(client.events->lines()[1], "cmd 0 ECHO [0 ALIVE 4096 0 agent%S1]");
}

// A channel made compressed, then encrypted, in both directions: each side adds its outgoing
// filter behind the command that announces it (async_send_add_filter) and its incoming filter
// when the other side's announcement arrives. Everything after the announcements passes both
// filters, and the peer process, which does the same, reads it.
TEST(TextProtocolPeers, CompressedAndEncryptedChannel) {
  const std::string key = "test channel key";
  echo_peer_t peer(true, key);
  io_threads_t io;
  client_t client(io, true);
  client.events->on_command = [&](unsigned, const std::string& name, const std::string& params, std::vector<char>&) {
    if (name == "COMPRESSED") client.layer->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
    if (name == "CRYPTED") {
      unsigned iv[2] = {0, 0};
      std::sscanf(params.c_str(), "%x %x", &iv[0], &iv[1]);
      client.layer->add_incoming_filter(std::make_shared<network::gost_decrypt_filter>(key, iv, false));
    }
  };
  ASSERT_TRUE(client.connect(peer.port));
  client.layer->async_send_add_filter(cmd_builder("COMPRESS", false).get(),
                                      std::make_shared<network::zlib_deflate_filter>());
  ASSERT_TRUE(client.events->wait_line("cmd 0 COMPRESSED []"));
  unsigned iv[2];
  auto encrypt = std::make_shared<network::gost_encrypt_filter>(key, iv, true);
  char words[20];
  std::snprintf(words, sizeof words, "%08x %08x", iv[0], iv[1]);
  client.layer->async_send_add_filter(command("CRYPT", words), encrypt);
  ASSERT_TRUE(client.events->wait_lines(3));
  const std::string text(2000, 'z');
  for (int i = 0; i < 3; ++i) client.layer->async_send(command("PING", std::to_string(i) + text));
  EXPECT_TRUE(client.events->wait_line("cmd 4 ECHO [4 PING 2" + text + "]")) << client.events->lines().back();
  const strings lines = client.events->lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2].substr(0, 15), "cmd 1 CRYPTED [");
  EXPECT_EQ(lines[3], "cmd 2 ECHO [2 PING 0" + text + "]");
  std::uint64_t wire_received, wire_sent, data_received, data_sent;
  client.layer->get_traffic_stat(wire_received, wire_sent, data_received, data_sent);
  EXPECT_LT(wire_sent * 10, data_sent);
  EXPECT_LT(wire_received * 10, data_received);
}

struct hostile_case {
  const char* what;
  strings steps;
  bool relay;      // through socat cutting into pieces of two bytes
  strings events;  // after "connected true ''", with the text after " (rest: " left out
};

// One table: what the peer sends, and what the subscriber and the command listener hear.
TEST(TextProtocolPeers, HostilePeers) {
  const hostile_case cases[] = {
      {"good lines, cut and trickled",
       {"trickle=3:0 ALIVE 1 2 %Z\\r\\n1 SFTP T5 docs\\r\\nhello\\r\\n2 SFTP T0 x\\r\\n\\r\\n"},
       true,
       {"cmd 0 ALIVE [1 2 %Z]", "cmd 1 SFTP [docs] hello", "cmd 2 SFTP [x] ", "disconnected"}},
      {"a wrong number, cut",
       {"send=0 ALIVE\\r\\n2 ALIVE\\r\\n", "pause=100", "send=1 ALIVE\\r\\n"},
       true,
       {"cmd 0 ALIVE []", "filter error: invalid sequence number 2, must be 1", "disconnected"}},
      {"a body beyond memory",
       {"send=0 SFTP T4294967295 docs\\r\\nabc", "pause=100", "send=1 ALIVE\\r\\n"},
       false,
       {"filter error: command SFTP body of 4294967295 bytes exceeds the 67108864 bytes kept in memory",
        "disconnected"}},
      {"a size beyond 32 bits",
       {"send=0 SFTP T99999999999 docs\\r\\n1 ALIVE\\r\\n"},
       false,
       {"cmd 0 SFTP [T99999999999 docs]", "cmd 1 ALIVE []", "disconnected"}},
      {"CR without LF",
       {"send=0 ALIVE\\rX\\n", "pause=100", "send=1 ALIVE\\r\\n"},
       true,
       {"filter error: unable to find \\n symbol after \\r after \"\" command", "disconnected"}},
      {"an endless number",
       {"repeat=2000000:0"},
       false,
       {"filter error: sequence number \"000000000000000000000000\" is longer than 24 characters", "disconnected"}},
      {"an endless header",
       {"send=0 ", "repeat=3000000:A"},
       false,
       {"filter error: command header exceed maximum header size", "disconnected"}},
      {"gone inside a body", {"send=0 SFTP T10 docs\\r\\nabc"}, false, {"disconnected"}},
  };
  for (const hostile_case& c : cases) {
    kst_testing::temp_dir_t dir("kst-hostile-peer");
    strings argv = {kst_testing::k_python, KST_HOSTILE_TEXT_PEER, "0"};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    kst_testing::child_process_t::options_t options;
    options.output_file = dir / "peer.log";
    kst_testing::child_process_t peer(argv, options);
    const unsigned short port = kst_testing::wait_for_port_line("the hostile peer", peer, options.output_file);
    // Through socat when the case asks for a relay, else straight to the peer.
    kst_testing::listening_peer_t relay{{}, port};
    if (c.relay) {
      relay = kst_testing::start_listening_peer(
          "socat",
          [&](unsigned short target) -> strings {
            return {"socat", "-d", "-d", "-b", "2",
                    "TCP-LISTEN:" + std::to_string(target) + ",bind=127.0.0.1,reuseaddr",
                    "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay"};
          },
          dir / "relay.log");
    }
    const unsigned short target = relay.port;
    io_threads_t io;
    client_t client(io, true);
    ASSERT_TRUE(client.connect(target)) << c.what;
    ASSERT_TRUE(client.events->wait_line("disconnected")) << c.what;
    strings lines = client.events->lines();
    lines.erase(lines.begin());
    for (std::string& line : lines) line = line.substr(0, line.find(" (rest: "));
    EXPECT_EQ(lines, c.events) << c.what << "\n" << kst_testing::read_file(options.output_file);
  }
}

// Start-TLS in the client's role: a numbered line, then the request sent in the clear, then
// lines over TLS; the last one leaves the protocol, so the peer's plain answer arrives raw.
TEST(TextProtocolPeers, StartTlsThroughSslHandshake) {
  kst_testing::temp_dir_t dir("kst-layer-tls");
  kst_testing::write_server_files(dir.path(), "", "");
  kst_testing::starttls_peer_t server(dir / "server.crt", dir / "server.key");
  io_threads_t io;
  client_t client(io, true, network::tls::context::client(runtime::lstr_t("")));
  ASSERT_TRUE(client.connect(server.port()));
  EXPECT_EQ(client.layer->async_send(command("A", "x")), 0u);
  EXPECT_EQ(client.layer->ssl_handshake(cmd_builder("STARTTLS", false).get()), 1u);
  EXPECT_EQ(client.layer->async_send(command("PING", "y")), 2u);
  EXPECT_EQ(client.layer->async_send_disable_parser(cmd_builder("END", false).get()), 3u);
  const std::string answer = "clear=b'0 A x\\r\\n1 STARTTLS\\r\\n'|tls=b'2 PING y\\r\\n3 END\\r\\n'";
  EXPECT_TRUE(client.events->wait([&] { return client.events->raw.size() >= answer.size() + 2; }));
  EXPECT_EQ(client.events->raw_bytes(), answer + "\r\n");
  EXPECT_EQ(server.finish(), answer);
  EXPECT_TRUE(client.events->wait_line("disconnected"));
  EXPECT_EQ(client.events->lines(), (strings{"connected true ''", "notify", "disconnected"}));
  EXPECT_EQ(client.layer->get_name().substr(0, 6), "ssl://");
}

}  // namespace

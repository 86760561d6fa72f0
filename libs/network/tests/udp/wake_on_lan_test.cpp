/*
 * Tests the wake-on-LAN sender at two levels. First, rejected input throws before any work is
 * queued. Second, between two linked network namespaces, tcpdump on the receiving side records
 * what arrives. read_capture turns the capture file into a multiset of datagrams, which is
 * compared with packets built by magic. The test also checks the global statistics counters and
 * the log lines of each send.
 */
#include "network/udp/wake_on_lan.h"

#include <arpa/inet.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "local_peer.h"
#include "logging/capture.h"
#include "netns.h"
#include "network/exceptions/kinds.h"
#include "network/udp/buffers.h"
#include "statistics_switch.h"
#include "temp_dir.h"
#include "udp/drive.h"

namespace {

using kst_network_testing::count_lines;

// Nothing is started for a MAC text that does not parse (an empty one included) or an address
// that does not resolve.
TEST(WakeOnLan, RefusedTexts) {
  asio::io_context io;
  const struct {
    const char* address;
    const char* mac;
    const char* message;
  } cases[] = {
      {"", "", "invalid mac-address \"\""},
      {"", "00:11:222", "invalid mac-address \"00:11:222\""},
      {"", "00:11:2g", "invalid mac-address \"00:11:2g\""},
  };
  for (const auto& c : cases) {
    try {
      // Reaching the next line means the text was accepted, so the case fails with its expected
      // message.
      network::udp::wake_on_lan(io, c.address, c.mac);
      ADD_FAILURE() << c.message;
    } catch (const exceptions_namespace::parse_exception::shell& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The .invalid top-level name is reserved and never resolves.
  EXPECT_THROW(network::udp::wake_on_lan(io, "no-such-host.invalid", "00:11:22:33:44:55"),
               exceptions_namespace::spec_parse_error::shell);
  // run returns the count of handlers executed; 0 shows that no failed call left work queued.
  EXPECT_EQ(io.run(), 0u);
}

// One captured UDP datagram: destination address, port and payload.
using datagram = std::tuple<std::string, unsigned, std::string>;

// The UDP datagrams of an Ethernet capture file as tcpdump -w writes it.
std::multiset<datagram> read_capture(const std::string& bytes) {
  std::multiset<datagram> out;
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) << 8 |
                                 static_cast<unsigned char>(bytes[at + 1]));
  };
  // A pcap file starts with a 24-byte global header, and each record has a 16-byte header whose
  // captured length sits at offset 8. The loop ends when a whole record header no longer fits.
  for (std::size_t at = 24; at + 16 <= bytes.size();) {
    std::uint32_t length;
    // The length is copied without byte swapping, which matches because the file is written and
    // read on the same machine.
    std::memcpy(&length, bytes.data() + at + 8, 4);  // written in the capturing host's order
    const std::size_t frame = at + 16;
    at = frame + length;
    // A truncated last record ends the parse.
    if (at > bytes.size()) break;
    // The EtherType follows the two 6-byte MAC addresses: 0x0800 is IPv4 and 0x86DD is IPv6.
    const unsigned type = u16(frame + 12);
    const std::size_t ip = frame + 14;
    char text[INET6_ADDRSTRLEN];
    std::size_t udp;
    if (type == 0x0800) {
      inet_ntop(AF_INET, bytes.data() + ip + 16, text, sizeof text);
      // The low nibble of the first IPv4 byte counts 32-bit words; the usual 5 gives a 20-byte
      // header.
      udp = ip + (static_cast<unsigned char>(bytes[ip]) & 0x0F) * 4;
    } else if (type == 0x86DD) {
      inet_ntop(AF_INET6, bytes.data() + ip + 24, text, sizeof text);
      // The fixed IPv6 header is 40 bytes, with the destination address at offset 24.
      udp = ip + 40;
    } else {
      continue;
    }
    // The UDP length includes its 8-byte header, so 110 leaves a 102-byte payload.
    out.emplace(text, u16(udp + 2), bytes.substr(udp + 8, u16(udp + 4) - 8));
  }
  return out;
}

// The packet is six 0xFF bytes, then the MAC sixteen times: 6 + 16 × 6 = 102 bytes, or 54 bytes
// for a 3-byte MAC.
std::string magic(const std::string& mac) {
  std::string packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) packet += mac;
  return packet;
}

// Between two namespaces joined by a link: the packets as they arrive on the other side, the
// log of each send and the statistics of the sends.
TEST(WakeOnLan, PacketsOnTheLink) {
  if (kst_testing::find_program("tcpdump").empty()) GTEST_SKIP() << "no tcpdump";
  kst_testing::netns_t sender, receiver;
  if (!sender.isolated()) GTEST_SKIP() << sender.why();
  if (!receiver.isolated()) GTEST_SKIP() << receiver.why();
  sender.link("kst-w0", receiver, "kst-w1");
  sender.ip({"addr", "add", "10.202.0.1/24", "dev", "kst-w0"});
  sender.ip({"route", "add", "default", "dev", "kst-w0"});
  receiver.ip({"addr", "add", "10.202.0.2/24", "dev", "kst-w1"});

  kst_testing::temp_dir_t dir("kst-wol");
  kst_testing::child_process_t capture;
  kst_testing::child_process_t::options_t options;
  options.output_file = dir / "tcpdump.out";
  receiver.run([&] {
    // -c 7 exits after the seven expected datagrams, and -U writes each packet to the file as it
    // is captured.
    capture = kst_testing::child_process_t({"tcpdump", "-i", "kst-w1", "-n", "-U", "-Z", "root", "-c", "7", "-w",
                                            dir / "wol.pcap", "udp", "port", "40000"},
                                           options);
  });
  // Sends start only after tcpdump is listening, so that no early packet is missed.
  ASSERT_TRUE(capture.wait_for_text(options.output_file, "listening on"))
      << kst_testing::start_failure("tcpdump", capture, options.output_file);

  // The counters are global and cumulative, so only the differences are checked.
  const std::uint64_t packets = network::wol::stat::output::packets, bytes = network::wol::stat::output::bytes;
  std::vector<std::string> lines;
  sender.run([&] {
    kst_network_testing::every_line every;
    kst_test::captured_lines log("CRIT,WakeOnLAN:DEBUG3");
    asio::io_context io;
    {
      // This scope limits statistics collection to the first call.
      kst_testing::statistics_on on;
      network::udp::wake_on_lan(io, "10.202.0.2", "00:11:22:33:44:55");
    }
    network::udp::wake_on_lan(io, "", "1:2:3");
    network::udp::wake_on_lan(io, "10.202.0.255", "00:11:22:33:44:55");  // a broadcast needs SO_BROADCAST
    // All queued sends complete before the log is read.
    io.run();
    lines = log.lines();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Waits up to a minute for tcpdump to exit after its seventh packet. On timeout it is stopped,
  // and the comparison below shows what is missing.
  while (capture.running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      capture.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // An explicit length of 6 keeps the leading NUL byte, which a C-string conversion would cut off.
  const std::string six = magic(std::string("\x00\x11\x22\x33\x44\x55", 6)), three = magic("\x01\x02\x03");
  EXPECT_EQ(six.size(), 102u);
  EXPECT_EQ(three.size(), 54u);
  EXPECT_EQ(read_capture(kst_testing::read_file(dir / "wol.pcap")),
            (std::multiset<datagram>{{"10.202.0.2", 40000, six},
                                     {"255.255.255.255", 40000, six},
                                     {"ff02::1", 40000, six},
                                     {"255.255.255.255", 40000, three},
                                     {"ff02::1", 40000, three},
                                     {"255.255.255.255", 40000, six},
                                     {"ff02::1", 40000, six}}));
  // Counted only for the packet made while statistics were on.
  EXPECT_EQ(network::wol::stat::output::packets - packets, 3u);
  EXPECT_EQ(network::wol::stat::output::bytes - bytes, 3 * 102u);
  // Each destination must appear at least once, because the first and third calls both reach the
  // two broadcast addresses.
  for (const char* to : {"udp://10.202.0.2:40000", "udp://255.255.255.255:40000", "udp://[ff02::1]:40000"})
    EXPECT_GE(count_lines(lines, std::string("WakeOnLAN db3 Wake-On-LAN sent to \"") + to + "\""), 1u) << to;
  EXPECT_EQ(count_lines(lines, "WakeOnLAN wrn MAC address \"1:2:3\" has 3 bytes instead of 6"), 1u);
  EXPECT_EQ(count_lines(lines,
                        "WakeOnLAN db3 Unable to send Wake-On-LAN to \"udp://10.202.0.255:40000\"  because of "
                        "permission denied"),
            1u);
}

}  // namespace

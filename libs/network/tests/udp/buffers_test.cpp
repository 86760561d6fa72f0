/*
 * Checks the datagram buffer types of network::udp: the size report of the four socket buffers,
 * how buffers share and resize one vector handle, and how per-type statistics count constructions,
 * destructions and bytes. Statistics counters are global, so each statistics test snapshots them
 * as a figures triple first and compares deltas. That keeps the tests valid whatever other tests
 * left in the counters.
 */
#include "network/udp/buffers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "statistics_switch.h"

namespace {

using network::udp::socket;

// Snapshot of one statistics type's counters; the defaulted equality lets a whole triple be
// compared in one EXPECT_EQ.
struct figures {
  std::uint64_t ctors, dtors, size;
  bool operator==(const figures&) const = default;
};

// Stat must expose static ctors, dtors and size readable as unsigned 64-bit values.
template <class Stat>
figures read() {
  return {Stat::ctors, Stat::dtors, Stat::size};
}

TEST(DatagramBuffers, SizeReportListsTheFourSocketBuffers) {
  std::vector<std::pair<std::string, unsigned>> seen;
  // The callback appends each label and size in the order reported, so the comparison checks the
  // order as well as the values.
  network::object_sizes::udp([&](const char* label, unsigned size) { seen.emplace_back(label, size); });
  const std::vector<std::pair<std::string, unsigned>> expected{{"socket: input", sizeof(socket::input)},
                                                               {"socket: output", sizeof(socket::output)},
                                                               {"socket: update", sizeof(socket::update)},
                                                               {"socket: discovery", sizeof(socket::discovery)}};
  EXPECT_EQ(seen, expected);
  // An empty std::function throws bad_function_call when invoked, so this expects the report to
  // call the callback without testing it for emptiness.
  EXPECT_THROW(network::object_sizes::udp({}), std::bad_function_call);
}

// Copies and buffers made from a handle share the bytes; a moved-in handle is taken over.
TEST(DatagramBuffers, SharingAndResizing) {
  auto bytes = std::make_shared<network::ip::vbuffer>(network::ip::vbuffer{'a', 'b', 'c'});
  socket::discovery first(bytes);
  socket::discovery copy(first);
  EXPECT_EQ(first.vector, bytes);
  EXPECT_EQ(copy.vector, bytes);
  // Resizing through the copy changes the shared vector, so first sees 5 bytes, the two added ones
  // zero.
  copy.resize(5);
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), 5), std::string("abc\0\0", 5));
  first.resize(1);
  EXPECT_EQ(*copy.vector, network::ip::vbuffer{'a'});

  network::ip::sh_vbuffer moved = bytes;
  // Moving the handle in leaves the source null while the buffer holds the same vector.
  socket::output taken(std::move(moved));
  EXPECT_EQ(moved, nullptr);
  EXPECT_EQ(taken.vector, bytes);

  // Size constructors: input(7) holds 7 bytes, a default update none, output(3u) three zero bytes.
  EXPECT_EQ(socket::input(7).size(), 7u);
  EXPECT_EQ(socket::update().size(), 0u);
  EXPECT_EQ(*socket::output(3u).vector, network::ip::vbuffer(3, 0));
}

TEST(DatagramBuffers, StatisticsCountLivingBuffers) {
  using stat = network::udp::stat::discovery;
  // Expectations below are deltas from this snapshot.
  const figures before = read<stat>();
  {
    // Statistics must be on before a is built, because a buffer records stat_enabled at
    // construction.
    kst_testing::statistics_on on;
    socket::discovery a(10u);
    EXPECT_TRUE(a.stat_enabled);
    // Size counts payload bytes plus the object: 10 + sizeof(socket::discovery) for one buffer.
    EXPECT_EQ(read<stat>(), (figures{before.ctors + 1, before.dtors, before.size + 10 + sizeof(socket::discovery)}));
    {
      socket::discovery b(a);  // the shared vector counts for both
      // b shares a's vector, yet each buffer adds its own length, so 10 bytes count twice: 20 +
      // two object sizes.
      EXPECT_EQ(read<stat>().size, before.size + 20 + 2 * sizeof(socket::discovery));
    }
    a.resize(4);
    // With b gone and a shrunk to 4, size is 4 + one object size, so resize keeps the counted
    // bytes current.
    EXPECT_EQ(read<stat>(), (figures{before.ctors + 2, before.dtors + 1, before.size + 4 + sizeof(socket::discovery)}));
  }
  EXPECT_EQ(read<stat>(), (figures{before.ctors + 2, before.dtors + 2, before.size}));
}

// A buffer made while statistics are off never counts, even once they are on.
TEST(DatagramBuffers, ABufferMadeWithStatisticsOffNeverCounts) {
  using stat = network::wol::stat::output;
  const figures before = read<stat>();
  {
    // Built before statistics_on, so stat_enabled is false and the resize below, with statistics
    // on, leaves the counters unchanged.
    network::udp::wol::output packet(102u);
    EXPECT_FALSE(packet.stat_enabled);
    kst_testing::statistics_on on;
    packet.resize(10);
  }
  EXPECT_EQ(read<stat>(), before);
}

}  // namespace

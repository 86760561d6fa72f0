#include "shaper/channel.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/time/localtime.h"
#include "shaper/shared.h"

namespace {

namespace shaper = network::proto::shaper;
using map_t = network::proto::timemap::impl<15>;

constexpr std::uint32_t k_chunk = 7168;

TEST(ShaperBuckets, Arithmetic) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> rows = {
      {102400, 100, 10240, 102400},
      {71000, 100, 7100, 71000},
      {71680, 100, 7168, 71680},
      {20000, 358, 7168, 20022},
      {14336, 500, 7168, 14336},
      {10000, 716, 7168, 14336},
      {1, 7168000, 7168, 14336},
      {0, 0, 0, 0},
      {shaper::bandwidth_t::unlimited, 100, 1844674407370955161, 18446744073709551610ull},
  };
  for (const auto& [bandwidth, interval, portion, capacity] : rows) {
    const shaper::bucket_t bucket(k_chunk, bandwidth, map_t(true));
    EXPECT_EQ(bucket.interval, interval) << bandwidth;
    EXPECT_EQ(bucket.portion, portion) << bandwidth;
    EXPECT_EQ(bucket.capacity, capacity) << bandwidth;
  }
  EXPECT_TRUE(shaper::bucket_t(k_chunk, shaper::bandwidth_t::unlimited, map_t(true)).unlimited);
}

// Over random bandwidths and chunk sizes: a bucket refills at the configured rate (to the
// rounding of its integer steps) and holds at least two chunks.
TEST(ShaperBuckets, RandomBandwidthsAndChunks) {
  std::mt19937_64 random(7168);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bandwidth = random() >> (random() % 64);
    const auto chunk = static_cast<std::uint32_t>(1 + (random() >> (32 + random() % 32)));
    const shaper::bucket_t b(chunk, bandwidth, map_t(true));
    if (bandwidth == 0) {
      EXPECT_EQ(b.capacity, 0u);
      continue;
    }
    ASSERT_GE(b.interval, 100u) << bandwidth << " " << chunk;
    EXPECT_GE(b.capacity, std::min<std::uint64_t>(2ull * chunk, bandwidth - bandwidth % 10))
        << bandwidth << " " << chunk;
    EXPECT_GE(b.capacity, b.portion);
    if (b.interval == 100) {
      EXPECT_EQ(b.portion, bandwidth / 10);
      EXPECT_EQ(b.capacity, b.portion * 10);
    } else {
      EXPECT_EQ(b.portion, chunk);
      EXPECT_EQ(b.interval, std::uint64_t{chunk} * 1000 / bandwidth);
      // A portion per interval is the bandwidth, rounded down to whole milliseconds.
      EXPECT_LE(static_cast<unsigned __int128>(b.interval) * bandwidth, std::uint64_t{chunk} * 1000);
    }
  }
}

shaper::bandwidths_t bandwidths(std::uint64_t bandwidth, const char* id = "id") {
  shaper::bandwidths_t b;
  b.id = id;
  b.bandwidth = bandwidth;
  return b;
}

struct consumed {
  bool wait;
  std::uint64_t delay;
  bool operator==(const consumed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const consumed& c) { return out << (c.wait ? "wait " : "go ") << c.delay; }

consumed consume(shaper::channel_t& channel, std::uint32_t bytes) {
  consumed c{false, 99999};
  c.wait = channel.consume(bytes, c.delay);
  return c;
}

// The emissions of the timer, called by hand: the io_context of these tests never runs.
void emit(shaper::channel_t& channel, int times) {
  for (int i = 0; i < times; ++i) channel.emit_tokens(std::error_code());
}

TEST(ShaperChannels, TakingAndGivingBack) {
  asio::io_context io;
  const auto channel = shaper::channel_t::create(io, bandwidths(10000), k_chunk, 0);
  EXPECT_EQ(consume(*channel, k_chunk), (consumed{true, 716}));  // a new channel is empty
  emit(*channel, 5);
  EXPECT_EQ(channel->tokens(), 14336u);
  EXPECT_EQ(consume(*channel, k_chunk), (consumed{false, 0}));
  EXPECT_EQ(consume(*channel, k_chunk), (consumed{false, 716}));
  EXPECT_EQ(consume(*channel, k_chunk), (consumed{true, 716}));
  channel->give_back(100000);
  EXPECT_EQ(channel->tokens(), 14336u);
  // A failed wait adds nothing.
  channel->emit_tokens(std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(channel->tokens(), 14336u);

  const auto closed = shaper::channel_t::create(io, bandwidths(0), k_chunk, 0);
  emit(*closed, 1);
  EXPECT_EQ(consume(*closed, 1), (consumed{true, 10000}));
  EXPECT_EQ(closed->tokens(), 0u);

  const auto open = shaper::channel_t::create(io, bandwidths(shaper::bandwidth_t::unlimited), k_chunk, 0);
  EXPECT_EQ(consume(*open, 4000000000u), (consumed{false, 0}));
  EXPECT_EQ(open->tokens(), 0u);
  emit(*open, 1);
  EXPECT_EQ(consume(*open, 4000000000u), (consumed{false, 0}));
  EXPECT_EQ(open->tokens(), 1844674407370955161u);
}

TEST(ShaperChannels, TheTimerFillsTheBucketAndStops) {
  asio::io_context io;
  // 102,400 bytes per second: 10,240 every 100 ms up to 102,400, so the bucket is full after ten
  // emissions and the timer stops (run() returns).
  const auto channel = shaper::channel_t::create(io, bandwidths(102400), k_chunk, 0);
  io.run();
  EXPECT_EQ(channel->tokens(), 102400u);
  // Taking from a full bucket starts the timer again.
  std::uint64_t delay = 0;
  EXPECT_FALSE(channel->consume(20480, delay));
  io.restart();
  io.run();
  EXPECT_EQ(channel->tokens(), 102400u);
}

// Who waited for tokens is woken by the next emission, once, however often it asked; a failed
// wait wakes nobody, and a waiter that is gone is skipped.
TEST(ShaperChannels, AnEmissionWakesItsWaitersOnce) {
  struct waiter_t : shaper::emission_waiter_t {
    void wake() override { ++wakes; }
    int wakes = 0;
  };
  asio::io_context io;
  const auto channel = shaper::channel_t::create(io, bandwidths(10000), k_chunk, 0);
  const auto first = std::make_shared<waiter_t>();
  const auto second = std::make_shared<waiter_t>();
  auto gone = std::make_shared<waiter_t>();
  for (const auto& waiter : {first, first, second, gone}) channel->wake_at_emission(waiter);
  gone.reset();
  channel->emit_tokens(std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(first->wakes, 0);
  emit(*channel, 1);
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 1);
  emit(*channel, 1);
  EXPECT_EQ(first->wakes, 1);
}

// A map of the points around the current local time (the test takes far less than a quarter
// hour), or of points far from it.
map_t around_now(bool covering) {
  const runtime::localtime_t now;
  const int point = map_t::calc_point(now.weekday(), static_cast<int>(now.get(2, 1)), static_cast<int>(now.get(1, 1)));
  map_t map(false);
  const int first = covering ? point - 1 : point + 100;
  for (int p = first; p < first + 4; ++p) map.set((p + 672) % 672);
  return map;
}

void check_schedule(asio::io_context& io) {
  shaper::bandwidths_t scheduled = bandwidths(102400);
  scheduled.schedule.push_back({around_now(false), 0});
  scheduled.schedule.push_back({around_now(true), 14336});
  scheduled.schedule.push_back({around_now(true), 71680});  // covers too, but comes later
  const auto channel = shaper::channel_t::create(io, scheduled, k_chunk, 0);
  emit(*channel, 5);
  EXPECT_EQ(channel->tokens(), 14336u);

  // Back to the default bucket: the tokens stay, the capacity grows.
  const auto later = shaper::channel_t::create(io, bandwidths(102400), k_chunk, 0);
  emit(*later, 10);
  EXPECT_EQ(later->tokens(), 102400u);
  // A schedule that now applies cuts the tokens; one that does not leaves the default bucket.
  later->update_bandwidths(scheduled);
  EXPECT_EQ(later->tokens(), 14336u);
  shaper::bandwidths_t elsewhere = bandwidths(102400);
  elsewhere.schedule.push_back({around_now(false), 0});
  later->update_bandwidths(elsewhere);
  emit(*later, 10);
  EXPECT_EQ(later->tokens(), 102400u);
  EXPECT_EQ(later->id(), "id");
}

TEST(ShaperChannels, ScheduleByLocalTime) {
  asio::io_context io;
  check_schedule(io);
}

TEST(ShaperChannels, ScheduleInAnotherTimeZone) {
  // Five and a half hours east of UTC: the local point is 22 points from the UTC point.
  ASSERT_EQ(setenv("TZ", "<+0530>-05:30", 1), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runtime::localtime_t().offset.ticks != -19800ll * 100000000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(runtime::localtime_t().offset.ticks, -19800ll * 100000000);
  asio::io_context io;
  check_schedule(io);
}

TEST(ShaperChannels, ChunkSizeUpdate) {
  asio::io_context io;
  const auto channel = shaper::channel_t::create(io, bandwidths(10000), k_chunk, 0);
  channel->update_chunk_size(1024);  // 102 ms, 1024, 10,039
  emit(*channel, 20);
  EXPECT_EQ(channel->tokens(), 10039u);
  EXPECT_EQ(consume(*channel, 9100), (consumed{false, 102}));
}

TEST(ShaperChannels, RegistrySharesLiveChannelsByExactId) {
  asio::io_context io;
  network::proto::shaper::controller::hidden registry(io, 0);
  auto a = registry.channel_for(bandwidths(1000, "A"), k_chunk);
  EXPECT_EQ(registry.channel_for(bandwidths(5, "A"), k_chunk), a);
  const auto lower = registry.channel_for(bandwidths(1000, "a"), k_chunk);
  EXPECT_NE(lower, a);
  std::vector<std::string> ids;
  registry.for_each_channel([&](const shaper::sh_channel_t& c) {
    ids.push_back(c->id());
    return true;
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "a"}));

  // A channel nobody holds is made again from the numbers given now.
  a.reset();
  const auto again = registry.channel_for(bandwidths(0, "A"), k_chunk);
  EXPECT_EQ(consume(*again, 1), (consumed{true, 10000}));
}

}  // namespace

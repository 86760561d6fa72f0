#include "protocol/algo/chunks_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

namespace {

using network::proto::algo::chunk_t;
using network::proto::algo::chunks_map_t;

chunks_map_t map_of(const std::vector<chunk_t>& adds) {
  chunks_map_t map;
  for (const chunk_t& c : adds) map.add(c.offset, c.size);
  return map;
}

TEST(ChunksMap, AddKeepsTheUnionAsSeparateRanges) {
  const struct {
    std::vector<chunk_t> adds;
    std::vector<chunk_t> gaps;  // missed() with a total of 100
  } cases[] = {
      {{{0, 100}, {10, 20}}, {}},                            // inside a held range
      {{{0, 10}, {20, 10}, {40, 10}, {5, 40}}, {{50, 50}}},  // bridges three
      {{{0, 10}, {10, 5}}, {{15, 85}}},                      // touching joins
      {{{10, 5}, {0, 10}}, {{15, 85}}},                      // touching from below
      {{{0, 100}, {0, 10}}, {}},                             // same offset keeps the longer
      {{{0, 10}, {0, 50}}, {{50, 50}}},
      {{{0, 10}, {0, 50}, {50, 10}, {70, 5}}, {{60, 10}, {75, 25}}},
      {{{30, 0}}, {{0, 30}, {30, 70}}},                    // an empty range splits the gap
      {{{30, 0}, {20, 10}}, {{0, 20}, {30, 70}}},          // ...until a range ends at it
      {{{30, 0}, {25, 10}}, {{0, 25}, {35, 65}}},          // ...or covers it
      {{{30, 0}, {30, 5}}, {{0, 30}, {35, 65}}},           // ...or starts at it
      {{{30, 0}, {31, 5}}, {{0, 30}, {30, 1}, {36, 64}}},  // one beyond it leaves it
      {{{10, 10}}, {{0, 10}, {20, 80}}},
      {{{150, 10}}, {{0, 150}}},  // the leading gap whole, no trailing one
  };
  for (const auto& c : cases) {
    const chunks_map_t map = map_of(c.adds);
    std::deque<chunk_t> gaps = {{1, 1}};  // replaced
    map.missed(100, gaps);
    EXPECT_EQ(std::vector<chunk_t>(gaps.begin(), gaps.end()), c.gaps) << c.adds.size() << " adds";
  }
}

TEST(ChunksMap, Queries) {
  chunks_map_t map;
  std::deque<chunk_t> gaps;
  map.missed(0, gaps);
  EXPECT_EQ(gaps, (std::deque<chunk_t>{{0, 0}}));
  EXPECT_FALSE(map.assembled(0));
  EXPECT_EQ(map.count(), 0u);
  EXPECT_FALSE(map.contains(0, 0));

  map.add(0, 0);
  EXPECT_TRUE(map.assembled(0));
  EXPECT_FALSE(map.assembled(1));

  map = map_of({{0, 10}, {20, 5}});
  EXPECT_EQ(map.count(), 15u);
  EXPECT_FALSE(map.assembled(10));
  EXPECT_TRUE(map.contains(0, 10));
  EXPECT_TRUE(map.contains(22, 3));
  EXPECT_FALSE(map.contains(5, 10));
  EXPECT_FALSE(map.contains(8, 14));  // spans a gap
  EXPECT_TRUE(map.contains(10, 0));   // at the end of a range
  EXPECT_FALSE(map.contains(15, 0));
  EXPECT_FALSE(map.contains(UINT64_MAX, 2));
  map.add(10, 10);
  EXPECT_TRUE(map.assembled(25));
  EXPECT_FALSE(map.assembled(26));

  chunks_map_t copy = map;
  copy.add(25, 5);
  EXPECT_EQ(map.count(), 25u);
  EXPECT_EQ(copy.count(), 30u);
}

TEST(ChunksMap, RangesBeyondSixtyFourBitsAreRefused) {
  chunks_map_t map;
  map.add(UINT64_MAX - 10, 10);
  EXPECT_THROW(map.add(UINT64_MAX - 10, 11), std::out_of_range);
  EXPECT_THROW(map.add(UINT64_MAX, 1), std::out_of_range);
  EXPECT_EQ(map.count(), 10u);
  EXPECT_TRUE(map.contains(UINT64_MAX - 1, 1));
}

}  // namespace

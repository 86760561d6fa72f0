// The table of digest records against a plain map: every key found or not found alike after
// any sequence of additions, replacements and removals, also where many keys share a probe run.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

#include "cache/digest_table.h"

namespace server::repository::file_digests::internals {
namespace {

record_t record(std::uint64_t device, std::uint64_t inode, std::int64_t size) {
  return {{device, inode}, {size, size * 3, size * 5, {}}};
}

// Every key of `expected` and some that are not there.
void expect_same(record_table_t& table, const std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>& expected,
                 std::uint64_t inodes) {
  ASSERT_EQ(table.size(), expected.size());
  for (std::uint64_t device = 1; device <= 3; ++device) {
    for (std::uint64_t inode = 0; inode < inodes; ++inode) {
      const auto found = expected.find({device, inode});
      const held_t* held = table.find({device, inode});
      if (found == expected.end()) {
        EXPECT_EQ(held, nullptr) << device << ":" << inode;
      } else {
        ASSERT_NE(held, nullptr) << device << ":" << inode;
        EXPECT_EQ(held->size, found->second);
        EXPECT_EQ(held->ctime_ns, found->second * 5);
      }
    }
  }
}

TEST(DigestTable, AgreesWithAMapThroughAdditionsReplacementsAndRemovals) {
  std::mt19937_64 random(7);
  record_table_t table;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> expected;
  // Few keys for many operations: runs of neighbours form, grow across the table's end and are
  // taken apart again; the table grows through several sizes.
  const std::uint64_t inodes = 3000;
  for (int step = 0; step < 60000; ++step) {
    const std::uint64_t device = 1 + random() % 3;
    const std::uint64_t inode = random() % inodes;
    if (random() % 3 == 0) {
      table.erase({device, inode});
      expected.erase({device, inode});
    } else {
      const auto size = static_cast<std::int64_t>(random() % 100000);
      table.put(record(device, inode, size));
      expected[{device, inode}] = size;
    }
    if (step % 10000 == 9999) expect_same(table, expected, inodes);
  }
  // Emptied one by one, then refilled.
  for (const auto& [key, size] : expected) table.erase({key.first, key.second});
  expected.clear();
  expect_same(table, expected, inodes);
  for (std::uint64_t inode = 0; inode < inodes; inode += 2) {
    table.put(record(2, inode, static_cast<std::int64_t>(inode)));
    expected[{2, inode}] = static_cast<std::int64_t>(inode);
  }
  expect_same(table, expected, inodes);

  // The free mark is no key; clear empties.
  table.put(record(record_table_t::k_free_device, 1, 1));
  EXPECT_EQ(table.find({record_table_t::k_free_device, 1}), nullptr);
  EXPECT_EQ(table.size(), expected.size());
  table.clear();
  expected.clear();
  expect_same(table, expected, inodes);
}

}  // namespace
}  // namespace server::repository::file_digests::internals

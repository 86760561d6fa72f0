/*
 * Checks the component-name table and the two compact code translators against fixed expectations.
 * For the table it checks its size, that each id appears once, the exact order of its irregular
 * stretch, lookups by id, and the fallback name for ids it lacks. The translators are driven by
 * tables of rows, each pairing inputs with the exact code the call must return.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "protocol/components/app_names.h"
#include "protocol/components/compact_codes.h"

namespace {

TEST(ComponentNames, TableHoldsEveryIdOnceInItsOrder) {
  // ASSERT stops the test here when the size changes, so the indexing below never reads past the
  // table's end.
  ASSERT_EQ(kestrel32::kst_app_names_len, 107u);
  std::vector<unsigned> ids;
  for (unsigned i = 0; i < kestrel32::kst_app_names_len; ++i) ids.push_back(kestrel32::kst_app_names_array[i].id);
  EXPECT_EQ(std::set<unsigned>(ids.begin(), ids.end()).size(), ids.size());
  // Spots where the order is not ascending.
  const std::vector<unsigned> around_59 = {58, 100, 101, 59, 102, 103, 105, 62, 63, 104};
  // The slice covers table indices 55 to 64, so moving any of those ten entries, or inserting one
  // before them, fails this check.
  EXPECT_EQ(std::vector<unsigned>(ids.begin() + 55, ids.begin() + 65), around_59);
  EXPECT_EQ(ids.back(), 147u);

  EXPECT_STREQ(kestrel32::component_name(145), "Kestrel Network Set");
  // Id 0 returns the first entry's own name, not the fallback.
  EXPECT_STREQ(kestrel32::component_name(0), kestrel32::kst_app_names_array[0].name);
  // Ids missing inside the table's range and one past its end (200) all get the same fallback
  // name; streaming the id labels whichever one fails.
  for (unsigned missing : {35u, 41u, 42u, 64u, 99u, 122u, 137u, 200u})
    EXPECT_STREQ(kestrel32::component_name(missing), "Anti-Virus Kestrel") << missing;
}

TEST(CompactCodes, Cure) {
  // Each row is a kind, the flags and the exact result; a mismatch reports the kind and the flags
  // in hex.
  const std::vector<std::tuple<unsigned, unsigned, unsigned>> rows = {
      {0, 0x20, 0x800020},
      {0, 0x800000, 0x800020},
      {0, 0x28, 0x800020},
      {0, 0x1000, 0},
      {0, 0x80000040, 0x80000000},
      {0, 0, 0},
      {0, 0xFFFFFFFF, 0xFFFFFFFF},
      {0, 0xFFFFFFFE, 0x10000000},
      {0, 0x1 | 0x2 | 0x4 | 0x100000 | 0x8000000, 0},
      {0, 0x40000000 | 0x4, 0x40000000},
      {0, 0x408, 0x8},
      {0, 0x1000000 | 0x400, 0x400},
      {1, 123, 0x80000004},
      {3, 0, 0x80000004},
      {4, 0, 0x80000001},
      {4, 1, 0x200},
      {4, 6, 0},
      {4, 9, 0x80000007},
      {4, 10, 0},
      {5, 0, 0},
      {5, 1, 0x80000008},
      {5, 5, 0x8000000B},
      {5, 6, 0},
      {6, 0, 0x80000008},
      {6, 7, 0x80000004},
      {7, 0, 0},
  };
  for (const auto& [kind, flags, result] : rows)
    EXPECT_EQ(kestrel32::compact_cure(kind, flags), result) << kind << " " << std::hex << flags;
}

TEST(CompactCodes, InfectionType) {
  // Each row is a kind, a code, the flags and the expected result, four rows to a source line.
  const std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>> rows = {
      {6, 2, 0xFFFFFFFF, 50}, {0, 2, 0xFFFFFFFE, 0}, {0, 2, 0x1000, 51}, {0, 3, 0, 50},
      {0, 9, 0, 9},           {0, 10, 0, 50},        {0, 0, 0, 50},      {1, 1, 0x10, 1},
  };
  for (const auto& [kind, code, flags, result] : rows)
    EXPECT_EQ(kestrel32::compact_inftype(kind, code, flags), result) << kind << " " << code << " " << flags;
}

}  // namespace

/*
 * Translates a kind number and a flag word into two codes: compact_cure picks a cure_t value per
 * kind from a first-match bit table, an index table or a constant, and compact_inftype picks an
 * inftype_t value from the kind, the flags and a separate code. The kind-0 cure and
 * compact_inftype both give the flag words 0xFFFFFFFF and 0xFFFFFFFE fixed results ahead of any
 * bit test.
 */
#include "protocol/components/compact_codes.h"

#include <cstddef>

namespace kestrel32 {
namespace {

struct cure_rule {
  std::uint32_t bits;
  std::uint32_t result;
};

// Tested in this order; the first rule that finds a bit set decides. The bits 0x1, 0x2, 0x4,
// 0x1000, 0x100000 and 0x8000000 are not tested.
constexpr cure_rule k_kind0_rules[] = {
    {0x20 | 0x800000, 0x800020},
    {0x8, 0x8},
    {0x200, 0x200},
    {0x400, 0x400},
    {0x1000000, 0x1000000},
    {0x800, 0x800},
    {0x80000000, 0x80000000},
    {0x10, 0x10},
    {0x40, 0x40},
    {0x80, 0x80},
    {0x2000, 0x2000},
    {0x4000, 0x4000},
    {0x100, 0x100},
    {0x8000, 0x8000},
    {0x10000, 0x10000},
    {0x20000, 0x20000},
    {0x40000, 0x40000},
    {0x200000, 0x200000},
    {0x400000, 0x400000},
    {0x2000000, 0x2000000},
    {0x4000000, 0x4000000},
    {0x10000000, 0x10000000},
    {0x20000000, 0x20000000},
    {0x40000000, 0x40000000},
};

// Kinds 4 and 5 map their flags as a code; codes beyond the tables give 0.
constexpr std::uint32_t k_kind4_codes[] = {0x80000001, 0x200, 0x80000002, 0x8,        0x80000003,
                                           0x80000004, 0,     0x80000005, 0x80000006, 0x80000007};
constexpr std::uint32_t k_kind5_codes[] = {0, 0x80000008, 0x80000004, 0x80000009, 0x8000000A, 0x8000000B};

template <std::size_t N>
std::uint32_t by_code(const std::uint32_t (&table)[N], unsigned code) {
  // A code equal to or past the table size gives 0, so the index never leaves the array.
  return code < N ? table[code] : 0;
}

std::uint32_t kind0(unsigned flags) {
  if (flags == 0xFFFFFFFF) return 0xFFFFFFFF;
  if (flags == 0xFFFFFFFE) return 0x10000000;
  // Example: flags 0x820 match the first rule through bit 0x20 and give 0x800020, even though
  // 0x800 has a rule of its own further down.
  for (const cure_rule& rule : k_kind0_rules)
    if ((flags & rule.bits) != 0) return rule.result;
  return 0;
}

}  // namespace

cure_t compact_cure(unsigned kind, unsigned flags) {
  switch (kind) {
    case 0:
      return cure_t{kind0(flags)};
    case 1:
    case 2:
    case 3:
      return cure_t{0x80000004};
    case 4:
      return cure_t{by_code(k_kind4_codes, flags)};
    case 5:
      return cure_t{by_code(k_kind5_codes, flags)};
    case 6:
      // Kind 6 only tells zero flags from non-zero ones.
      return cure_t{flags == 0 ? 0x80000008u : 0x80000004u};
    default:
      return cure_t{0};
  }
}

inftype_t compact_inftype(unsigned kind, unsigned code, unsigned flags) {
  if (kind == 6) return inftype_t{50};
  if (flags == 0xFFFFFFFF || flags == 0xFFFFFFFE) return inftype_t{0};
  // Bit 0x1000, which the kind-0 cure rules skip, overrides the code here; code 3 and every
  // unlisted code fall to 50, as does kind 6 whatever its flags.
  if ((flags & 0x1000) != 0) return inftype_t{51};
  switch (code) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return inftype_t{code};
    default:
      return inftype_t{50};
  }
}

}  // namespace kestrel32

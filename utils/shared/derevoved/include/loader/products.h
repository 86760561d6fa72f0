// The products the loader knows: which are always updated, which join the update network's
// list, and which stop a strict run when they fail.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/text/lstr.h"

namespace loader {

struct product_row_t {
  std::uint32_t prefix;    // the number in front of the id
  const char* short_name;  // the id without its prefix: the product's directory on the network
  const char* id;          // the product's directory in a repository
  bool always_update;      // added to every download run
  bool listed;             // added to the update network's list
  bool critical;           // a failure stops a strict run
};

inline constexpr std::array<product_row_t, 15> product_table{{
    {5, "kstmeta", "05-kstmeta", true, true, true},
    {10, "kstbases", "10-kstbases", false, false, true},
    {10, "kstgatedb", "10-kstgatedb", false, false, true},
    {10, "kstspamdb", "10-kstspamdb", false, false, true},
    {10, "kstupgrade", "10-kstupgrade", false, false, true},
    {15, "ksthashdb", "15-ksthashdb", false, true, false},
    {15, "kstappcntrl", "15-kstappcntrl", true, true, false},
    {20, "kstagent", "20-kstagent", false, false, true},
    {20, "kstandroid11", "20-kstandroid11", false, false, true},
    {20, "kstcs", "20-kstcs", false, false, true},
    {20, "kstunix", "20-kstunix", false, false, true},
    {40, "kstproxy", "40-kstproxy", false, false, true},
    {70, "kstutils", "70-kstutils", false, false, true},
    {70, "kstextra", "70-kstextra", false, false, true},
    {80, "kstnews", "80-kstnews", false, false, true},
}};

// The critical flag of the row whose id is `id` in any letter case; true for an unknown id.
bool is_critical_product(runtime::lstr_t id);

}  // namespace loader

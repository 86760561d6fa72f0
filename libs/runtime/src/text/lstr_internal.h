// Helpers shared by the view's comparison and tokenising code.
#pragma once

#include <cstdint>

#include "runtime/text/lstr.h"

namespace runtime::text_detail {

// What the searches return when they find nothing.
constexpr uint32_t k_not_found = 0xFFFFFFFF;

// A set of byte values, built once from the bytes of a view, for the set-based searches.
class byte_set {
 public:
  explicit byte_set(const lstr_t& set) noexcept {
    for (uint32_t i = 0; i < set.length; ++i) add(static_cast<unsigned char>(set.data[i]));
  }
  bool has(char c) const noexcept {
    const auto b = static_cast<unsigned char>(c);
    return (bits_[b >> 6] >> (b & 63)) & 1u;
  }

 private:
  void add(unsigned char b) noexcept { bits_[b >> 6] |= uint64_t{1} << (b & 63); }
  uint64_t bits_[4] = {0, 0, 0, 0};
};

// n bytes equal through the upper-case table.
inline bool ic_same(const char* a, const char* b, uint32_t n) noexcept {
  for (uint32_t i = 0; i < n; ++i)
    if (lstr_t::uc(a[i]) != lstr_t::uc(b[i])) return false;
  return true;
}

}  // namespace runtime::text_detail

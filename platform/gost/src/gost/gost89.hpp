// GOST 28147-89 building blocks used inside the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gost/gost.h"

namespace gost::detail {

// Fresh cipher state: S-box tables copied in, no key.
void init_state(kst_gost89_state& state) noexcept;

// 16-round MAC step: buffer = MAC16(buffer xor block).
void mac_block(const kst_gost89_state& state, unsigned char buffer[8],
               const unsigned char block[8]) noexcept;

// CFB encryption of whole blocks (RFC 4357 gost28147-89 CFB), IV advanced in place.
void cfb_encrypt(const kst_gost89_state& state, unsigned char iv[8], const unsigned char* in,
                 unsigned char* out, std::size_t blocks) noexcept;

// gost28147IMIT of RFC 4357 with an IV: whole blocks then a zero-padded tail, at least two blocks
// for a non-empty input; the first four bytes of the result.
void imit(const kst_gost89_state& state, const unsigned char iv[8], const unsigned char* data,
          std::size_t length, unsigned char mac[4]) noexcept;

// The round function: the S-box over the four bytes of x, then a rotation left by 11 bits.
inline std::uint32_t round_function(const kst_gost89_tables& t, std::uint32_t x) noexcept {
  const std::uint32_t y =
      t.t87[x >> 24] | t.t65[(x >> 16) & 0xFF] | t.t43[(x >> 8) & 0xFF] | t.t21[x & 0xFF];
  return y << 11 | y >> 21;
}

inline std::uint32_t load_le32(const unsigned char* p) noexcept {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace gost::detail

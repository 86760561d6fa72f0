// GOST 28147-89: S-box, key schedule, block encryption and decryption, MAC steps.
#include "gost/gost89.hpp"

#include <cstring>

namespace gost::detail {
namespace {

// Rows S1..S8 of the S-box of id-GostR3411-94-CryptoProParamSet (RFC 4357, 11.2); S1 substitutes
// the least significant four bits of the round function's input.
constexpr unsigned char sbox_rows[8][16] = {
    {0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF},
    {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8},
    {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD},
    {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3},
    {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5},
    {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3},
    {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB},
    {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC},
};

constexpr kst_gost89_tables expand_sbox() {
  kst_gost89_tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    const unsigned hi = i >> 4, lo = i & 15;
    t.t87[i] = std::uint32_t(sbox_rows[7][hi] << 4 | sbox_rows[6][lo]) << 24;
    t.t65[i] = std::uint32_t(sbox_rows[5][hi] << 4 | sbox_rows[4][lo]) << 16;
    t.t43[i] = std::uint32_t(sbox_rows[3][hi] << 4 | sbox_rows[2][lo]) << 8;
    t.t21[i] = std::uint32_t(sbox_rows[1][hi] << 4 | sbox_rows[0][lo]);
  }
  return t;
}

constexpr kst_gost89_tables tables = expand_sbox();

// Eight rounds with the subkeys k[0..7]; the halves change roles every round instead of being
// swapped.
inline void eight_rounds(const kst_gost89_tables& t, const std::uint32_t* k, std::uint32_t& n1,
                         std::uint32_t& n2) noexcept {
  for (int i = 0; i < 8; i += 2) {
    n2 ^= round_function(t, n1 + k[i]);
    n1 ^= round_function(t, n2 + k[i + 1]);
  }
}

// 32 rounds over four groups of eight subkeys; the result leaves the halves in the order of the
// last round, which is the standard's "no swap in round 32".
inline void thirty_two_rounds(const kst_gost89_state& s, const std::uint32_t* const groups[4],
                              const unsigned char in[8], unsigned char out[8]) noexcept {
  std::uint32_t n1 = load_le32(in), n2 = load_le32(in + 4);
  for (int g = 0; g < 4; ++g) eight_rounds(s.sbox, groups[g], n1, n2);
  store_le32(out, n2);
  store_le32(out + 4, n1);
}

}  // namespace

void init_state(kst_gost89_state& state) noexcept {
  std::memset(state.k, 0, sizeof state.k);
  state.sbox = tables;
}

void mac_block(const kst_gost89_state& state, unsigned char buffer[8],
               const unsigned char block[8]) noexcept {
  std::uint32_t n1 = load_le32(buffer) ^ load_le32(block);
  std::uint32_t n2 = load_le32(buffer + 4) ^ load_le32(block + 4);
  eight_rounds(state.sbox, state.k, n1, n2);
  eight_rounds(state.sbox, state.k, n1, n2);
  store_le32(buffer, n1);
  store_le32(buffer + 4, n2);
}

void cfb_encrypt(const kst_gost89_state& state, unsigned char iv[8], const unsigned char* in,
                 unsigned char* out, std::size_t blocks) noexcept {
  unsigned char gamma[8];
  for (std::size_t b = 0; b < blocks; ++b, in += 8, out += 8) {
    kst_gost89_encrypt_block(&state, iv, gamma);
    for (int i = 0; i < 8; ++i) out[i] = iv[i] = static_cast<unsigned char>(in[i] ^ gamma[i]);
  }
}

void imit(const kst_gost89_state& state, const unsigned char iv[8], const unsigned char* data,
          std::size_t length, unsigned char mac[4]) noexcept {
  unsigned char buffer[8];
  std::memcpy(buffer, iv, 8);
  std::size_t blocks = 0;
  for (; length >= 8; data += 8, length -= 8, ++blocks) mac_block(state, buffer, data);
  if (length > 0) {
    unsigned char last[8] = {};
    std::memcpy(last, data, length);
    mac_block(state, buffer, last);
    ++blocks;
  }
  if (blocks == 1) {
    const unsigned char zero[8] = {};
    mac_block(state, buffer, zero);
  }
  std::memcpy(mac, buffer, 4);
}

}  // namespace gost::detail

using gost::detail::tables;

extern "C" {

void kst_gost89_set_key(kst_gost89_state* state, const unsigned char key[32]) {
  // k[0..7] are the key words in order, k[8..15] the same words in reverse order: encryption runs
  // k[0..7] three times then k[8..15], decryption k[0..7] once then k[8..15] three times.
  for (int i = 0; i < 8; ++i) {
    state->k[i] = gost::detail::load_le32(key + 4 * i);
    state->k[15 - i] = state->k[i];
  }
}

void kst_gost89_encrypt_block(const kst_gost89_state* state, const unsigned char in[8],
                              unsigned char out[8]) {
  const std::uint32_t* const groups[4] = {state->k, state->k, state->k, state->k + 8};
  gost::detail::thirty_two_rounds(*state, groups, in, out);
}

void kst_gost89_decrypt_block(const kst_gost89_state* state, const unsigned char in[8],
                              unsigned char out[8]) {
  const std::uint32_t* const groups[4] = {state->k, state->k + 8, state->k + 8, state->k + 8};
  gost::detail::thirty_two_rounds(*state, groups, in, out);
}

const kst_gost89_tables* kst_gost89_sbox_tables(void) { return &tables; }

}  // extern "C"

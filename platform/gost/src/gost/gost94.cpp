// GOST R 34.11-94 (RFC 5831). Blocks are 256-bit numbers stored least significant byte first; the
// digest bytes are the final chaining value in that order.
#include "gost/gost94.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "gost/gost89.hpp"

static_assert(sizeof(kst_gost94_hash_state) == 112, "hash state layout");

namespace gost::detail {
namespace {

using block_t = unsigned char[32];

// A(y4|y3|y2|y1) = (y1 ^ y2)|y4|y3|y2 over 64-bit words, y1 the least significant.
void transform_a(unsigned char y[32]) noexcept {
  unsigned char y1[8];
  std::memcpy(y1, y, 8);
  std::memmove(y, y + 8, 24);
  for (int i = 0; i < 8; ++i) y[24 + i] = static_cast<unsigned char>(y1[i] ^ y[i]);
}

// P: byte i + 4k of the key is byte 8i + k of the input (i < 4, k < 8).
void transform_p(const unsigned char w[32], unsigned char key[32]) noexcept {
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 8; ++k) key[i + 4 * k] = w[8 * i + k];
}

// psi applied `times` times: the 16-bit words shift down by one and the new top word is
// y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16.
void transform_psi(unsigned char y[32], int times) noexcept {
  std::uint16_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = static_cast<std::uint16_t>(y[2 * i] | y[2 * i + 1] << 8);
  std::uint16_t ring[16 + 61];
  std::memcpy(ring, w, sizeof w);
  for (int t = 0; t < times; ++t)
    ring[16 + t] = ring[t] ^ ring[t + 1] ^ ring[t + 2] ^ ring[t + 3] ^ ring[t + 12] ^ ring[t + 15];
  for (int i = 0; i < 16; ++i) {
    y[2 * i] = static_cast<unsigned char>(ring[times + i]);
    y[2 * i + 1] = static_cast<unsigned char>(ring[times + i] >> 8);
  }
}

void xor_into(unsigned char* dst, const unsigned char* src) noexcept {
  for (int i = 0; i < 32; ++i) dst[i] ^= src[i];
}

// Addition modulo 2^256.
void add_into(unsigned char* sum, const unsigned char* block) noexcept {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += unsigned(sum[i]) + block[i];
    sum[i] = static_cast<unsigned char>(carry);
    carry >>= 8;
  }
}

// The step function: H = f(H, M).
void step(kst_gost89_state& cipher, unsigned char h[32], const unsigned char m[32]) noexcept {
  // C3; C2 and C4 are zero.
  static constexpr unsigned char c3[32] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
                                           0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                           0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF,
                                           0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF};
  block_t u, v, w, key, s;
  std::memcpy(u, h, 32);
  std::memcpy(v, m, 32);
  for (int j = 0; j < 4; ++j) {
    if (j > 0) {
      transform_a(u);
      if (j == 2) xor_into(u, c3);
      transform_a(v);
      transform_a(v);
    }
    for (int i = 0; i < 32; ++i) w[i] = static_cast<unsigned char>(u[i] ^ v[i]);
    transform_p(w, key);
    kst_gost89_set_key(&cipher, key);
    kst_gost89_encrypt_block(&cipher, h + 8 * j, s + 8 * j);
  }
  // H = psi^61(H ^ psi(M ^ psi^12(S)))
  transform_psi(s, 12);
  xor_into(s, m);
  transform_psi(s, 1);
  xor_into(s, h);
  transform_psi(s, 61);
  std::memcpy(h, s, 32);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(w, sizeof w);
}

void absorb(kst_gost94_hash_state& st, const unsigned char* block) noexcept {
  step(*st.cipher, st.h, block);
  add_into(st.sum, block);
}

}  // namespace

void hash_init(kst_gost94_md_data& data) noexcept {
  std::memset(&data.hash, 0, sizeof data.hash);
  init_state(data.cipher);
  data.hash.cipher = &data.cipher;
}

void hash_update(kst_gost94_hash_state& st, const void* data, std::size_t length) noexcept {
  auto p = static_cast<const unsigned char*>(data);
  std::size_t pending = st.length % 32;
  st.length += length;
  if (pending > 0) {
    const std::size_t take = length < 32 - pending ? length : 32 - pending;
    std::memcpy(st.block + pending, p, take);
    p += take;
    length -= take;
    if (pending + take < 32) return;
    absorb(st, st.block);
  }
  for (; length >= 32; p += 32, length -= 32) absorb(st, p);
  std::memcpy(st.block, p, length);
}

void hash_final(kst_gost94_hash_state& st, unsigned char digest[32]) noexcept {
  // An incomplete last block is padded with zeros; an empty message hashes no block at all.
  const std::size_t pending = st.length % 32;
  if (pending > 0) {
    std::memset(st.block + pending, 0, 32 - pending);
    absorb(st, st.block);
  }
  block_t bits = {};
  const std::uint64_t low = st.length << 3;
  for (int i = 0; i < 8; ++i) bits[i] = static_cast<unsigned char>(low >> (8 * i));
  bits[8] = static_cast<unsigned char>(st.length >> 61);
  step(*st.cipher, st.h, bits);
  step(*st.cipher, st.h, st.sum);
  std::memcpy(digest, st.h, 32);
}

void hash(const void* data, std::size_t length, unsigned char digest[32]) noexcept {
  kst_gost94_md_data md;
  hash_init(md);
  hash_update(md.hash, data, length);
  hash_final(md.hash, digest);
  OPENSSL_cleanse(&md.hash, sizeof md.hash);
  OPENSSL_cleanse(md.cipher.k, sizeof md.cipher.k);
}

}  // namespace gost::detail

// GOST R 34.11-94 (RFC 5831). Blocks are 256-bit numbers stored least significant byte first; the
// digest bytes are the final chaining value in that order.
#include "gost/gost94.hpp"

#include <openssl/crypto.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>

#include "gost/gost89.hpp"

static_assert(sizeof(kst_gost94_hash_state) == 112, "hash state layout");

namespace gost::detail {
namespace {

// The blocks are handled as four 64-bit words, word 0 of bytes 0..7, and as sixteen 16-bit
// words: both views are the bytes in memory on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the block views need a little-endian machine");

using block_t = unsigned char[32];

struct words_t {
  std::uint64_t w[4];
};

words_t load_block(const unsigned char b[32]) noexcept {
  words_t out;
  std::memcpy(out.w, b, 32);
  return out;
}

void store_block(const words_t& in, unsigned char b[32]) noexcept { std::memcpy(b, in.w, 32); }

// A(y4|y3|y2|y1) = (y1 ^ y2)|y4|y3|y2 over 64-bit words, y1 the least significant.
words_t transform_a(const words_t& y) noexcept { return {{y.w[1], y.w[2], y.w[3], y.w[0] ^ y.w[1]}}; }

// C3 (C2 and C4 are zero).
constexpr words_t c3_words() {
  constexpr unsigned char c3[32] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
                                    0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00,
                                    0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF};
  words_t out{};
  for (int i = 0; i < 32; ++i) out.w[i / 8] |= std::uint64_t(c3[i]) << (8 * (i % 8));
  return out;
}
constexpr words_t c3 = c3_words();

// P gives the cipher key whose byte i + 4k is byte 8i + k of w (i < 4, k < 8): key word k is
// byte k of each of the four 64-bit words of w, word 0's lowest.
void transform_p(const words_t& w, std::uint32_t key[8]) noexcept {
#if defined(__SSE2__)
  // The bytes of words 0 and 1, and of words 2 and 3, interleaved, then those pairs: the
  // transposition of the 4 x 8 bytes.
  const __m128i w01 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w.w[0])),
                                        _mm_cvtsi64_si128(static_cast<long long>(w.w[1])));
  const __m128i w23 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w.w[2])),
                                        _mm_cvtsi64_si128(static_cast<long long>(w.w[3])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key), _mm_unpacklo_epi16(w01, w23));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key + 4), _mm_unpackhi_epi16(w01, w23));
#else
  for (int k = 0; k < 8; ++k) {
    const int shift = 8 * k;
    key[k] = std::uint32_t(w.w[0] >> shift & 0xFF) | std::uint32_t(w.w[1] >> shift & 0xFF) << 8 |
             std::uint32_t(w.w[2] >> shift & 0xFF) << 16 | std::uint32_t(w.w[3] >> shift & 0xFF) << 24;
  }
#endif
}

// The 28147-89 encryptions of the four 64-bit words of `blocks` (bytes 0..3 of a word its
// first half), word j under key j: the key words in order three times, then in reverse order.
// The four are independent and go round by round together, so that their rounds overlap.
words_t encrypt4(const kst_gost89_tables& t, const std::uint32_t key[4][8], const words_t& blocks) noexcept {
  // The halves of the four blocks, each in a variable of its own.
  std::uint32_t a1 = static_cast<std::uint32_t>(blocks.w[0]), a2 = static_cast<std::uint32_t>(blocks.w[0] >> 32);
  std::uint32_t b1 = static_cast<std::uint32_t>(blocks.w[1]), b2 = static_cast<std::uint32_t>(blocks.w[1] >> 32);
  std::uint32_t c1 = static_cast<std::uint32_t>(blocks.w[2]), c2 = static_cast<std::uint32_t>(blocks.w[2] >> 32);
  std::uint32_t d1 = static_cast<std::uint32_t>(blocks.w[3]), d2 = static_cast<std::uint32_t>(blocks.w[3] >> 32);
  const auto two_rounds = [&](int first, int second) __attribute__((always_inline)) {
    a2 ^= round_function(t, a1 + key[0][first]);
    b2 ^= round_function(t, b1 + key[1][first]);
    c2 ^= round_function(t, c1 + key[2][first]);
    d2 ^= round_function(t, d1 + key[3][first]);
    a1 ^= round_function(t, a2 + key[0][second]);
    b1 ^= round_function(t, b2 + key[1][second]);
    c1 ^= round_function(t, c2 + key[2][second]);
    d1 ^= round_function(t, d2 + key[3][second]);
  };
#pragma GCC unroll 3
  for (int pass = 0; pass < 3; ++pass) {
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) two_rounds(i, i + 1);
  }
#pragma GCC unroll 4
  for (int i = 7; i > 0; i -= 2) two_rounds(i, i - 1);
  return {{std::uint64_t(a1) << 32 | a2, std::uint64_t(b1) << 32 | b2, std::uint64_t(c1) << 32 | c2,
           std::uint64_t(d1) << 32 | d2}};
}

// psi applied `times` times to the sixteen 16-bit words of y (four to a 64-bit word, the lowest
// first): the words shift down by one and the new top word is y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16.
// Seen as a sequence where word t + 16 is the XOR of words t, t + 1, t + 2, t + 3, t + 12 and
// t + 15, four new words are made at once: the XOR of the known words for all four, then each
// takes in the new one below it.
words_t transform_psi(const words_t& y, int times) noexcept {
  std::uint64_t q0 = y.w[0], q1 = y.w[1], q2 = y.w[2], q3 = y.w[3];
  for (; times >= 4; times -= 4) {
    // Words t + k .. t + k + 3 for k = 1, 2, 3 straddle q0 and q1.
    std::uint64_t v = q0 ^ (q0 >> 16 | q1 << 48) ^ (q0 >> 32 | q1 << 32) ^ (q0 >> 48 | q1 << 16) ^ q3 ^ (q3 >> 48);
    v ^= v << 16;
    v ^= v << 32;
    q0 = q1;
    q1 = q2;
    q2 = q3;
    q3 = v;
  }
  for (; times > 0; --times) {
    const std::uint64_t top = (q0 ^ q0 >> 16 ^ q0 >> 32 ^ q0 >> 48 ^ q3 ^ q3 >> 48) & 0xFFFF;
    q0 = q0 >> 16 | q1 << 48;
    q1 = q1 >> 16 | q2 << 48;
    q2 = q2 >> 16 | q3 << 48;
    q3 = q3 >> 16 | top << 48;
  }
  return {{q0, q1, q2, q3}};
}

words_t operator^(const words_t& a, const words_t& b) noexcept {
  return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

// Addition modulo 2^256.
void add_into(unsigned char* sum, const unsigned char* block) noexcept {
  words_t s = load_block(sum);
  const words_t b = load_block(block);
  unsigned carry = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t with_block = s.w[i] + b.w[i];
    const unsigned over = with_block < s.w[i];
    s.w[i] = with_block + carry;
    carry = over | (s.w[i] < with_block);
  }
  store_block(s, sum);
}

// The step function: H = f(H, M).
void step(kst_gost89_state& cipher, unsigned char h_bytes[32], const unsigned char m_bytes[32]) noexcept {
  const words_t h = load_block(h_bytes), m = load_block(m_bytes);
  words_t u = h, v = m;
  std::uint32_t key[4][8];
  for (int j = 0; j < 4; ++j) {
    if (j > 0) {
      u = transform_a(u);
      if (j == 2) u = u ^ c3;
      v = transform_a(transform_a(v));
    }
    transform_p(u ^ v, key[j]);
  }
  const words_t s = encrypt4(cipher.sbox, key, h);
  // H = psi^61(H ^ psi(M ^ psi^12(S)))
  store_block(transform_psi(h ^ transform_psi(m ^ transform_psi(s, 12), 1), 61), h_bytes);
  OPENSSL_cleanse(key, sizeof key);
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

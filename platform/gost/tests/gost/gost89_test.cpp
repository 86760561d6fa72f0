// GOST 28147-89: block operations and key schedule, the engine's CFB (813) and counter (814)
// ciphers and its MAC (815), with libgcrypt (CryptoPro 34.11-94 S-box) as the oracle.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>

#include "gost/fixtures.hpp"

using namespace gost_test;

namespace {

// libgcrypt's GOST 28147-89 with our S-box in the given mode.
class gcrypt_cipher {
 public:
  // Every setup step must succeed or the constructor throws; the IV is set only when one is given,
  // so ECB users pass none.
  gcrypt_cipher(int mode, const bytes& key, const bytes& iv = {}) {
    gcrypt_ready();
    if (gcry_cipher_open(&h_, GCRY_CIPHER_GOST28147, mode, 0) != 0 ||
        gcry_cipher_setkey(h_, key.data(), key.size()) != 0 ||
        gcry_cipher_ctl(h_, GCRYCTL_SET_SBOX, const_cast<char*>(gcrypt_sbox), 0) != 0 ||
        (!iv.empty() && gcry_cipher_setiv(h_, iv.data(), iv.size()) != 0))
      throw std::runtime_error("libgcrypt cipher");
  }
  ~gcrypt_cipher() { gcry_cipher_close(h_); }
  // Copying is deleted because each object closes its handle in the destructor, and two copies
  // would close the same handle twice.
  gcrypt_cipher(const gcrypt_cipher&) = delete;
  gcrypt_cipher& operator=(const gcrypt_cipher&) = delete;

  // The output has the input's length; in ECB mode libgcrypt needs whole 8-byte blocks, and every
  // ECB caller here passes 8 or 64 bytes.
  bytes encrypt(const bytes& in) {
    bytes out(in.size());
    if (gcry_cipher_encrypt(h_, out.data(), out.size(), in.data(), in.size()) != 0)
      throw std::runtime_error("libgcrypt encrypt");
    return out;
  }

  bytes decrypt(const bytes& in) {
    bytes out(in.size());
    if (gcry_cipher_decrypt(h_, out.data(), out.size(), in.data(), in.size()) != 0)
      throw std::runtime_error("libgcrypt decrypt");
    return out;
  }

 private:
  // The libgcrypt handle owned by this object, opened in the constructor and closed in the
  // destructor.
  gcry_cipher_hd_t h_ = nullptr;
};

// The S-box tables are copied into the state before the key schedule is built; the state is
// returned by value, so each test owns its copy.
kst_gost89_state keyed_state(const bytes& key) {
  kst_gost89_state s{};
  s.sbox = *kst_gost89_sbox_tables();
  kst_gost89_set_key(&s, key.data());
  return s;
}

// The engine's cipher `nid`, the input fed in pieces of the given sizes (cycled).
bytes engine_crypt(int nid, bool encrypt, const bytes& key, const bytes& iv, const bytes& in,
                   const std::vector<std::size_t>& pieces) {
  // Each update must return exactly as many bytes as it took, because no final call is made and
  // nothing may be held back. Any failure gives an empty vector.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(in.size());
  bool ok = EVP_CipherInit_ex(ctx, engine_cipher(nid), engine(), key.data(), iv.data(),
                              encrypt ? 1 : 0) == 1;
  std::size_t off = 0;
  for (std::size_t i = 0; ok && off < in.size(); ++i) {
    // Piece sizes cycle through the pattern and the last piece is cut to what is left: for 17
    // bytes with {10, 6} the pieces are 10, 6 and 1.
    const std::size_t n = std::min(pieces[i % pieces.size()], in.size() - off);
    int outl = 0;
    ok =
        EVP_CipherUpdate(ctx, out.data() + off, &outl, in.data() + off, static_cast<int>(n)) == 1 &&
        outl == static_cast<int>(n);
    off += n;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : bytes{};
}

// The first pattern is larger than any tested input, so it feeds everything in one call. {1} feeds
// single bytes, and the others split the input at shifting offsets inside and across 8-byte
// blocks.
const std::vector<std::vector<std::size_t>> piece_patterns = {
    {1u << 20}, {1}, {3, 5}, {10, 6}, {7, 9, 8}};

}  // namespace

TEST(Gost89, BlocksEqualLibgcryptAndDecryptBack) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    const bytes key = random_bytes(32, seed), plain = random_bytes(64, seed + 1000);
    const kst_gost89_state s = keyed_state(key);
    gcrypt_cipher ecb(GCRY_CIPHER_MODE_ECB, key);
    const bytes expected = ecb.encrypt(plain);
    // libgcrypt's ECB output lines up block by block with the engine's single-block calls, so
    // bytes b..b+7 of expected are the encryption of the same plain bytes.
    for (std::size_t b = 0; b < plain.size(); b += 8) {
      unsigned char block[8];
      kst_gost89_encrypt_block(&s, plain.data() + b, block);
      ASSERT_EQ(hex(block, 8), hex(expected.data() + b, 8)) << "seed " << seed;
      // The same buffer serves as input and output, which checks that decryption works in place.
      kst_gost89_decrypt_block(&s, block, block);  // in place
      EXPECT_EQ(hex(block, 8), hex(plain.data() + b, 8));
    }
  }
}

TEST(Gost89, NewKeyReplacesTheOldSchedule) {
  const bytes k1 = random_bytes(32, 1), k2 = random_bytes(32, 2), block = random_bytes(8, 3);
  kst_gost89_state s = keyed_state(k1);
  // This key is set on a state already keyed with k1. Matching libgcrypt keyed with k2 alone shows
  // that no part of the first schedule survives.
  kst_gost89_set_key(&s, k2.data());
  unsigned char out[8];
  kst_gost89_encrypt_block(&s, block.data(), out);
  EXPECT_EQ(hex(out, 8), hex(gcrypt_cipher(GCRY_CIPHER_MODE_ECB, k2).encrypt(block)));
}

TEST(Gost89, CfbEqualsLibgcryptInEveryPiecing) {
  // The lengths cover empty input, one byte, exact block multiples, one byte past a block, and
  // lengths far from any multiple of 8.
  for (std::size_t n : {0u, 1u, 8u, 16u, 17u, 1000u, 4099u}) {
    const bytes key = random_bytes(32, 10 + static_cast<std::uint32_t>(n));
    const bytes iv = random_bytes(8, 20 + static_cast<std::uint32_t>(n));
    const bytes plain = random_bytes(n, 30 + static_cast<std::uint32_t>(n));
    const bytes expected = gcrypt_cipher(GCRY_CIPHER_MODE_CFB, key, iv).encrypt(plain);
    for (const auto& pieces : piece_patterns) {
      EXPECT_EQ(hex(engine_crypt(NID_id_Gost28147_89, true, key, iv, plain, pieces)), hex(expected))
          << "length " << n;
      // Decryption is fed libgcrypt's ciphertext, so both directions are checked against the same
      // reference.
      EXPECT_EQ(hex(engine_crypt(NID_id_Gost28147_89, false, key, iv, expected, pieces)),
                hex(plain))
          << "length " << n;
    }
  }
}

TEST(Gost89, CfbRestartsFromTheIvOnReinitialisation) {
  const bytes key = random_bytes(32, 1), iv = random_bytes(8, 2), plain = random_bytes(20, 3);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes first(20), second(20);
  int outl = 0;
  ASSERT_EQ(
      EVP_EncryptInit_ex(ctx, engine_cipher(NID_id_Gost28147_89), engine(), key.data(), iv.data()),
      1);
  // Thirteen bytes stop five bytes into the second block, which leaves unused keystream in the
  // context.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, first.data(), &outl, plain.data(), 13), 1);  // mid-block
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()), 1);  // same key
  // Had the reinitialisation kept the leftover keystream or the feedback, this output would differ
  // from a fresh libgcrypt CFB run from the same IV.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, second.data(), &outl, plain.data(), 20), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(hex(second), hex(gcrypt_cipher(GCRY_CIPHER_MODE_CFB, key, iv).encrypt(plain)));
}

// GOST 28147-89 counter mode: S = E(IV); per block S.low += 0x01010101 (mod 2^32),
// S.high += 0x01010104 (mod 2^32 - 1), gamma = E(S). Built here on libgcrypt's block cipher.
bytes counter_gamma(const bytes& key, const bytes& iv, std::size_t n) {
  // The starting state is E(IV). Each block steps both halves before encrypting, so the first
  // gamma block is E of the stepped state, not E(IV) itself.
  gcrypt_cipher ecb(GCRY_CIPHER_MODE_ECB, key);
  bytes s = ecb.encrypt(iv), gamma;
  // Reads the little-endian 32-bit word at byte offset at; put writes a word back the same way.
  auto word = [&](int at) {
    return std::uint32_t(s[at]) | std::uint32_t(s[at + 1]) << 8 | std::uint32_t(s[at + 2]) << 16 |
           std::uint32_t(s[at + 3]) << 24;
  };
  auto put = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  while (gamma.size() < n) {
    // The low half wraps modulo 2^32 through unsigned overflow: 0x04030201 becomes 0x05040302.
    put(0, word(0) + 0x01010101u);
    // The sum is taken in 64 bits so it can pass 2^32 before the modulo folds the carry back in:
    // 0xFFFFFFF0 + 0x01010104 = 0x1010100F4, which modulo 0xFFFFFFFF is 0x010100F5.
    const std::uint64_t high = (std::uint64_t(word(4)) + 0x01010104u) % 0xFFFFFFFFull;
    put(4, static_cast<std::uint32_t>(high));
    const bytes g = ecb.encrypt(s);
    gamma.insert(gamma.end(), g.begin(), g.end());
  }
  // Gamma is produced in whole blocks, so the tail of the last block is cut to the requested
  // length.
  gamma.resize(n);
  return gamma;
}

TEST(Gost89, CounterModeEqualsGammaOnLibgcryptBlocks) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    const bytes key = random_bytes(32, seed);
    bytes iv = random_bytes(8, seed + 50);
    // The first IV encrypts to a high word that overflows on the first step (end-around carry).
    if (seed == 1)
      iv = gcrypt_cipher(GCRY_CIPHER_MODE_ECB, key).decrypt({1, 2, 3, 4, 0xF0, 0xFF, 0xFF, 0xFF});
    // Lengths 301..308 end at every one of the eight offsets within the last block.
    const bytes plain = random_bytes(300 + seed, seed + 100);
    const bytes gamma = counter_gamma(key, iv, plain.size());
    bytes expected(plain.size());
    // The expected ciphertext is plain XOR gamma, so decrypting it with the same key and IV must
    // give plain back.
    for (std::size_t i = 0; i < plain.size(); ++i) expected[i] = plain[i] ^ gamma[i];
    for (const auto& pieces : piece_patterns) {
      EXPECT_EQ(hex(engine_crypt(NID_gost89_cnt, true, key, iv, plain, pieces)), hex(expected));
      EXPECT_EQ(hex(engine_crypt(NID_gost89_cnt, false, key, iv, expected, pieces)), hex(plain));
    }
  }
}

namespace {

// Gives a 4-byte MAC. A 32-byte key is set through the engine's control unless set_key is false,
// and any failed step gives an empty vector. A chunk of 0 comes only with empty data, where the
// loop never runs.
bytes engine_mac(const bytes& key, const bytes& data, std::size_t chunk, bool set_key = true) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bytes out(4);
  bool ok = EVP_DigestInit_ex(ctx, engine_digest(NID_id_Gost28147_89_MAC), engine()) == 1 &&
            (!set_key || EVP_MD_CTX_ctrl(ctx, KST_GOST_MD_CTRL_SET_KEY, 32,
                                         const_cast<unsigned char*>(key.data())) == 1);
  for (std::size_t off = 0; ok && off < data.size(); off += chunk)
    ok = EVP_DigestUpdate(ctx, data.data() + off, std::min(chunk, data.size() - off)) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? out : bytes{};
}

bytes gcrypt_mac(const bytes& key, const bytes& data) {
  gcrypt_ready();
  gcry_mac_hd_t h = nullptr;
  bytes out(4);
  // len carries the room in out into gcry_mac_read and comes back with the length read.
  std::size_t len = out.size();
  if (gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr) != 0 ||
      gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(gcrypt_sbox), 0) != 0 ||
      gcry_mac_setkey(h, key.data(), key.size()) != 0 ||
      gcry_mac_write(h, data.data(), data.size()) != 0 || gcry_mac_read(h, out.data(), &len) != 0)
    throw std::runtime_error("libgcrypt MAC");
  gcry_mac_close(h);
  return out;
}

}  // namespace

TEST(Gost89, MacEqualsLibgcryptInEveryPiecing) {
  // The lengths sit on both sides of 8-byte block boundaries (7, 8, 9, 16, 17, 24), where the
  // handling of the last block changes.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 24u, 1000u, 2051u}) {
    const bytes key = random_bytes(32, 200 + static_cast<std::uint32_t>(n));
    const bytes data = random_bytes(n, 300 + static_cast<std::uint32_t>(n));
    const std::string expected = hex(gcrypt_mac(key, data));
    // The first chunk size feeds everything at once; the others split the data inside and across
    // blocks.
    for (std::size_t chunk : {n, std::size_t{1}, std::size_t{4}, std::size_t{8}, std::size_t{9}})
      EXPECT_EQ(hex(engine_mac(key, data, chunk)), expected)
          << "length " << n << ", chunk " << chunk;
  }
}

TEST(Gost89, MacNeedsAKey) {
  // With no key set, some step of the MAC fails, and engine_mac reports that as an empty result.
  EXPECT_TRUE(engine_mac({}, random_bytes(16, 1), 16, false).empty());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, engine_digest(NID_id_Gost28147_89_MAC), engine()), 1);
  unsigned char short_key[16] = {};
  // A 16-byte key is refused; the key control takes 32 bytes.
  EXPECT_NE(EVP_MD_CTX_ctrl(ctx, KST_GOST_MD_CTRL_SET_KEY, 16, short_key), 1);
  EVP_MD_CTX_free(ctx);
}

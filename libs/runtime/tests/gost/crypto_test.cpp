// The GOST 28147-89 cipher object: key derivation, IV, direction, single blocks and CFB
// streams, with libgcrypt (same S-box) as the oracle.
#include "gost/oracles.h"
#include "runtime/gost/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/exceptions/kinds.h"

using namespace gost_test;
using runtime::security::gost::crypto_t;

namespace {

using crypt_error = runtime::security::gost::locals::exceptions_namespace::gost_crypt_exception;

// libgcrypt's cipher keyed as crypto_t keys itself: the GOST R 34.11-94 digest of the material.
bytes gcrypt_crypt(int mode, bool encrypt, const std::string& material, unsigned iv0, unsigned iv1, const bytes& in) {
  // Called before any libgcrypt call in this helper.
  gcrypt_ready();
  unsigned char key[32];
  // The key is the 32-byte GOST R 34.11-94 digest (CryptoPro parameters) of the material, the
  // derivation the tests expect crypto_t::init to perform. Any material length therefore yields a
  // full key.
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, key, material.data(), material.size());
  // Each IV word is laid out little-endian. For example, iv0 = 0x01234567 becomes bytes 67 45 23
  // 01, followed by the four bytes of iv1.
  const unsigned char iv[8] = {static_cast<unsigned char>(iv0),       static_cast<unsigned char>(iv0 >> 8),
                               static_cast<unsigned char>(iv0 >> 16), static_cast<unsigned char>(iv0 >> 24),
                               static_cast<unsigned char>(iv1),       static_cast<unsigned char>(iv1 >> 8),
                               static_cast<unsigned char>(iv1 >> 16), static_cast<unsigned char>(iv1 >> 24)};
  gcry_cipher_hd_t h = nullptr;
  bytes out(in.size());
  // The steps short-circuit, so the first failing call clears `out`. An empty result is how
  // callers see a failure. The S-box is set to gcrypt_sbox so both sides use the same table, and
  // ECB takes no IV, so setiv is skipped for it.
  if (gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, mode, 0) != 0 || gcry_cipher_setkey(h, key, sizeof key) != 0 ||
      gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(gcrypt_sbox), 0) != 0 ||
      (mode != GCRY_CIPHER_MODE_ECB && gcry_cipher_setiv(h, iv, sizeof iv) != 0) ||
      (encrypt ? gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size())
               : gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size())) != 0)
    out.clear();
  gcry_cipher_close(h);
  return out;
}

// Runs one CFB call in the chosen direction. The output has the input's length, and the size is
// narrowed to unsigned for crypto_t's interface.
bytes cfb(crypto_t& c, bool encrypt, const bytes& in) {
  bytes out(in.size());
  if (encrypt)
    c.cfb_b_encrypt(in.data(), out.data(), static_cast<unsigned>(in.size()));
  else
    c.cfb_b_decrypt(in.data(), out.data(), static_cast<unsigned>(in.size()));
  return out;
}

// Returns the message of a gost_crypt_exception, or "(nothing)" if f returns normally. Exceptions
// of any other type pass through.
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const crypt_error::shell& e) {
    return e.what();
  }
  return "(nothing)";
}

// Key material is hashed into the key, so its length is free.
const std::string k_material = "key material of any length";

}  // namespace

TEST(GostCrypto, CfbStreamEqualsLibgcryptAcrossCalls) {
  const bytes plain = random_bytes(1000, 1);
  const bytes expected = gcrypt_crypt(GCRY_CIPHER_MODE_CFB, true, k_material, 0x01234567, 0x89abcdef, plain);
  ASSERT_EQ(expected.size(), plain.size());

  // `whole` encrypts in one call and `pieces` in many calls, so both must produce the same stream.
  crypto_t whole, pieces;
  whole.init(k_material.data(), static_cast<unsigned>(k_material.size()), 0x01234567, 0x89abcdef);
  pieces.init(k_material.c_str(), ~0u, 0x01234567, 0x89abcdef);  // the NUL-terminated length
  EXPECT_EQ(hex(cfb(whole, true, plain)), hex(expected));
  bytes joined;
  // Pieces alternate between 10 and 6 bytes, neither a multiple of the 8-byte block, so
  // partial-block state must carry across calls. After 62 pairs (992 bytes), the next 10-byte
  // piece is clipped by min to the last 8 bytes.
  for (std::size_t at = 0, n = 10; at < plain.size(); at += n, n = n == 10 ? 6 : 10) {
    const bytes part = cfb(pieces, true, bytes(plain.begin() + at, plain.begin() + std::min(plain.size(), at + n)));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(hex(joined), hex(expected));

  crypto_t reader;
  reader.init(k_material.data(), static_cast<unsigned>(k_material.size()), 0x01234567, 0x89abcdef);
  // A fresh object with the same key and IV, decrypting the expected ciphertext, must give back
  // the plaintext.
  EXPECT_EQ(hex(cfb(reader, false, expected)), hex(plain));

  // A call of 0 bytes changes nothing: the stream goes on where it was.
  unsigned char untouched = 0x5a;
  // restart rewinds `whole` to the given IV, so the full encryption below must reproduce
  // `expected`. That only holds if the zero-length call in between touched nothing.
  whole.restart(0x01234567, 0x89abcdef);
  whole.cfb_b_encrypt(plain.data(), &untouched, 0);
  EXPECT_EQ(untouched, 0x5a);
  EXPECT_EQ(hex(cfb(whole, true, plain)), hex(expected));
}

TEST(GostCrypto, IvWordsAreKeptAndRestartStartsANewStream) {
  crypto_t c;
  c.init(k_material.data(), static_cast<unsigned>(k_material.size()), 7, 0xfffffffe);
  unsigned iv[2] = {};
  c.get_iv(iv);
  EXPECT_EQ(iv[0], 7u);
  EXPECT_EQ(iv[1], 0xfffffffeu);
  const bytes plain = random_bytes(21, 2);
  // The stream advances internal state, but get_iv keeps returning the words given to init.
  cfb(c, true, plain);
  c.get_iv(iv);
  EXPECT_EQ(iv[0], 7u) << "the stream does not change the stored IV";
  EXPECT_EQ(iv[1], 0xfffffffeu);

  const unsigned next[2] = {0xdeadbeef, 42};
  // set_iv starts a new stream from the new words, checked against libgcrypt keyed the same way.
  c.set_iv(next);
  EXPECT_EQ(hex(cfb(c, true, plain)), hex(gcrypt_crypt(GCRY_CIPHER_MODE_CFB, true, k_material, next[0], next[1], plain)));
  // `c` has been encrypting, yet decrypting works after restart, so restart also clears the fixed
  // direction.
  c.restart(1, 2);
  EXPECT_EQ(hex(cfb(c, false, plain)), hex(gcrypt_crypt(GCRY_CIPHER_MODE_CFB, false, k_material, 1, 2, plain)));

  // Without given words the IV is drawn at random.
  crypto_t a, b;
  a.init(k_material.data(), static_cast<unsigned>(k_material.size()));
  b.init(k_material.data(), static_cast<unsigned>(k_material.size()));
  unsigned ia[2], ib[2];
  a.get_iv(ia);
  b.get_iv(ib);
  // Two random 64-bit IVs would coincide with probability about 2^-64.
  EXPECT_FALSE(ia[0] == ib[0] && ia[1] == ib[1]);
}

TEST(GostCrypto, SingleBlocksAndTheFixedDirection) {
  crypto_t c;
  c.init(k_material.data(), static_cast<unsigned>(k_material.size()), 0, 0);
  // Read as little-endian words, these are the bytes 1 to 8, the same block as `block` below.
  const unsigned in[2] = {0x04030201, 0x08070605};
  unsigned out[2];
  // crypt is one raw block encryption, compared against libgcrypt in ECB mode. It also fixes the
  // object's direction to encrypting.
  c.crypt(in, out);
  const bytes block = {1, 2, 3, 4, 5, 6, 7, 8};
  const bytes expected = gcrypt_crypt(GCRY_CIPHER_MODE_ECB, true, k_material, 0, 0, block);
  unsigned char got[8];
  std::memcpy(got, out, 8);  // words in little-endian order: the block's byte order here
  EXPECT_EQ(hex(got, 8), hex(expected));

  // Once the object has encrypted, both single-block and CFB decryption raise.
  EXPECT_EQ(raised([&] { c.decrypt(out, out); }), "unable to change initialized direction");
  EXPECT_EQ(raised([&] { c.cfb_b_decrypt(got, got, 8); }), "unable to change initialized direction");
  // set_iv unfixes the direction, so the decryption that follows is accepted.
  c.set_iv(in);
  // decrypt inverts crypt with the same key and works when input and output are the same buffer.
  c.decrypt(out, out);  // in place
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], in[1]);
  // After decrypting, the direction is fixed the other way, so crypt now raises.
  EXPECT_EQ(raised([&] { c.crypt(in, out); }), "unable to change initialized direction");
  c.init(k_material.data(), static_cast<unsigned>(k_material.size()), 0, 0);
  c.crypt(in, out);  // init unfixes it too
}

TEST(GostCrypto, CopiesAndEmptyObjects) {
  crypto_t source;
  source.init(k_material.data(), static_cast<unsigned>(k_material.size()), 5, 6);
  const bytes plain = random_bytes(40, 3);
  const bytes first = cfb(source, true, plain);
  // A copy of an encrypting object encrypts from the IV on, with a context of its own.
  crypto_t copy(&source);
  EXPECT_EQ(hex(cfb(copy, true, plain)), hex(first));
  // The copy inherits the encrypting direction, so decrypting with it raises.
  EXPECT_EQ(raised([&] { cfb(copy, false, plain); }), "unable to change initialized direction");
  unsigned iv[2];
  copy.get_iv(iv);
  EXPECT_EQ(iv[0], 5u);
  EXPECT_EQ(iv[1], 6u);

  crypto_t empty;
  // An object never initialised, a copy of one, and a copy from nullptr all count as
  // uninitialised.
  crypto_t empty_copy(&empty), null_copy(nullptr);
  unsigned words[2] = {1, 2};
  for (crypto_t* c : {&empty, &empty_copy, &null_copy}) {
    // crypt, get_iv and restart each raise the initialisation error on these objects.
    EXPECT_EQ(raised([&] { c->crypt(words, words); }), "unable to initialize GOST cipher");
    EXPECT_EQ(raised([&] { c->get_iv(words); }), "unable to initialize GOST cipher");
    EXPECT_EQ(raised([&] { c->restart(1, 2); }), "unable to initialize GOST cipher");
  }
  // init makes a previously empty object usable.
  empty.init("k", 1, 1, 2);
  empty.crypt(words, words);
}

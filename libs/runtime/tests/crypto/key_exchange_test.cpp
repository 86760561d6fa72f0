// The stream key exchange: the client's key block reaches the server, whose messages only the
// client reads. libgcrypt (same S-box) checks the message layout: the IV, then GOST 28147-89 in
// CFB mode from the IV encrypted once, under the GOST R 34.11-94 digest of the stream key.
#include "crypto/crypto_fixtures.h"
#include "runtime/crypto/gost_message.h"
#include "runtime/crypto/key_exchange.h"

#include <gtest/gtest.h>

#include <string>

using namespace crypto_test;
using namespace gost_test;
using runtime::security::exchange::client;
using runtime::security::exchange::server;
using runtime::security::signature::stream_key_t;

namespace {

runtime::lstr_t view(const bytes& b) {
  return runtime::lstr_t(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
}

bytes as_bytes(const runtime::security::exchange::message_t& m) {
  const auto& [data, size] = m;
  return bytes(data.get(), data.get() + size);
}

bytes block_of(const client& c) {
  return bytes(c.encrypted_key().get(), c.encrypted_key().get() + c.encrypted_key_size());
}

// The data of a server message, read by libgcrypt with the stream key.
bytes gcrypt_read(const unsigned char stream_key[32], const bytes& message) {
  gcrypt_ready();
  unsigned char key[32], iv[8];
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, key, stream_key, 32);
  for (int w = 0; w < 2; ++w)  // the big-endian IV words, as the cipher takes them (little-endian)
    for (int i = 0; i < 4; ++i) iv[4 * w + i] = message[4 * w + 3 - i];
  bytes out(message.size() - 8);
  gcry_cipher_hd_t ecb = nullptr, cfb = nullptr;
  const bool ok = gcry_cipher_open(&ecb, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0) == 0 &&
                  gcry_cipher_open(&cfb, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, 0) == 0 &&
                  gcry_cipher_setkey(ecb, key, 32) == 0 && gcry_cipher_setkey(cfb, key, 32) == 0 &&
                  gcry_cipher_ctl(ecb, GCRYCTL_SET_SBOX, const_cast<char*>(gcrypt_sbox), 0) == 0 &&
                  gcry_cipher_ctl(cfb, GCRYCTL_SET_SBOX, const_cast<char*>(gcrypt_sbox), 0) == 0 &&
                  gcry_cipher_encrypt(ecb, iv, 8, nullptr, 0) == 0 && gcry_cipher_setiv(cfb, iv, 8) == 0 &&
                  gcry_cipher_decrypt(cfb, out.data(), out.size(), message.data() + 8, out.size()) == 0;
  gcry_cipher_close(ecb);
  gcry_cipher_close(cfb);
  if (!ok) out.clear();
  return out;
}

}  // namespace

TEST(KeyExchange, ServerMessagesReachTheClient) {
  const auto pair = new_key();
  const auto public_half =
      std::make_shared<runtime::security::gost_signature_t>(pair->upubX, pair->upubY, pair->uuid);
  const client c(public_half);
  const bytes block = block_of(c);
  EXPECT_EQ(hex(bytes(block.begin(), block.begin() + 4)), "67723410");
  const server s(pair, view(block));

  stream_key_t stream_key;  // what both sides hold
  pair->decrypt_key(block.data(), static_cast<unsigned>(block.size()), stream_key);

  const bytes data = random_bytes(1000, 11);
  const bytes first = as_bytes(s.encrypt(view(data))), second = as_bytes(s.encrypt(view(data)));
  ASSERT_EQ(first.size(), data.size() + 8);
  EXPECT_NE(hex(first), hex(second));  // new IVs
  EXPECT_EQ(hex(gcrypt_read(stream_key.key, first)), hex(data));
  // Any order: every message is independent.
  EXPECT_EQ(hex(as_bytes(c.decrypt(view(second)))), hex(data));
  EXPECT_EQ(hex(as_bytes(c.decrypt(view(first)))), hex(data));

  const bytes empty = as_bytes(s.encrypt(runtime::lstr_t()));
  EXPECT_EQ(empty.size(), 8u);
  EXPECT_EQ(as_bytes(c.decrypt(view(empty))).size(), 0u);
}

TEST(KeyExchange, Failures) {
  const auto pair = new_key(), other = new_key();
  const client c(pair);
  const bytes block = block_of(c);
  EXPECT_EQ(raised<key_error>([&] { c.decrypt(view(bytes(7))); }), "corrupted IV");
  EXPECT_EQ(raised<key_error>([&] { server(other, view(block)); }).rfind("unable to decrypt key because of ", 0), 0u);

  // Another session's key reads garbage of the right length.
  const server s(pair, view(block));
  const client stranger(pair);
  const bytes data = random_bytes(64, 12);
  const bytes read = as_bytes(stranger.decrypt(view(as_bytes(s.encrypt(view(data))))));
  EXPECT_EQ(read.size(), data.size());
  EXPECT_NE(hex(read), hex(data));

  const char byte = 0;
  EXPECT_EQ(raised<key_error>([&] { s.encrypt(runtime::lstr_t(&byte, 0x80000000u)); }),
            "unable to encrypt 2147483648 bytes: a message holds at most 2147483647");
}

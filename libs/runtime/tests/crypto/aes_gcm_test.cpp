// AES-256-GCM as a stream cipher. GCM encrypts with AES-CTR from the counter block IV || 2, so
// the openssl program's aes-256-ctr with that block is an independent oracle of the stream.
#include "crypto/crypto_fixtures.h"
#include "runtime/crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

using namespace crypto_test;
using namespace gost_test;
using runtime::security::aes::crypto_t;

namespace {

using crypt_error = runtime::security::aes::exceptions_namespace::crypt_exception;

// The hex of v in little-endian byte order: 0x01020304 gives 04030201.
std::string le32_hex(unsigned v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return hex(b, sizeof b);
}

// The stream of pass phrase and numbers, encrypted by `openssl enc -aes-256-ctr`.
bytes openssl_stream(const std::string& pass, unsigned a, unsigned b, const bytes& plain) {
  unsigned char key[32];
  // The key is the SHA-256 of the pass phrase, the derivation crypto_t must match for the streams
  // to be equal.
  SHA256(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), key);
  // This is the 16-byte counter block. The IV is the two numbers and their XOR, each
  // little-endian, followed by the big-endian counter 2 where GCM begins encrypting. For
  // 0x01020304 and 0xA0B0C0D0, the XOR word is 0xA1B2C3D4, written d4c3b2a1.
  const std::string iv = le32_hex(a) + le32_hex(b) + le32_hex(a ^ b) + "00000002";
  scratch_dir dir;
  dir.write("plain", plain);
  // With -K and -iv, openssl enc uses the raw key and counter block and derives nothing from a
  // password.
  const run_result r = run_openssl({"enc", "-aes-256-ctr", "-K", hex(key, sizeof key), "-iv", iv, "-in",
                                    dir.file("plain"), "-out", dir.file("cipher")},
                                   dir);
  EXPECT_EQ(r.status, 0) << r.output;
  return dir.read("cipher");
}

// Makes one encrypt or decrypt call over in and returns an output of the same size. The length is
// narrowed to unsigned.
bytes run(crypto_t& c, bool encrypt, const bytes& in) {
  bytes out(in.size());
  if (encrypt)
    c.encrypt(in.data(), out.data(), static_cast<unsigned>(in.size()));
  else
    c.decrypt(in.data(), out.data(), static_cast<unsigned>(in.size()));
  return out;
}

}  // namespace

TEST(AesGcm, StreamEqualsOpensslAcrossCallsAndDecrypts) {
  const bytes plain = random_bytes(1000, 7);
  const std::string pass = "pass phrase";
  const bytes expected = openssl_stream(pass, 0x01020304, 0xA0B0C0D0, plain);
  ASSERT_EQ(expected.size(), plain.size());

  crypto_t whole(pass, 0x01020304, 0xA0B0C0D0);
  EXPECT_EQ(hex(run(whole, true, plain)), hex(expected));

  // 5 then 11 bytes, and so on: the same stream as one call; 0 bytes change nothing.
  crypto_t pieces(runtime::lstr_t(pass.c_str(), 0xFFFFFFFFu), 0x01020304, 0xA0B0C0D0);
  bytes joined;
  // Chunk sizes alternate 5, 11, 5 and so on, and min clips the last chunk at the end of the 1000
  // bytes. Neither size is a multiple of 16, so chunks start inside AES blocks, and the object
  // must carry the partly used keystream block between calls.
  for (std::size_t at = 0, n = 5; at < plain.size(); at += n, n = n == 5 ? 11 : 5) {
    pieces.encrypt(nullptr, nullptr, 0);
    const bytes part = run(pieces, true, bytes(plain.begin() + at, plain.begin() + std::min(plain.size(), at + n)));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(hex(joined), hex(expected));

  crypto_t reader(pass, 0x01020304, 0xA0B0C0D0);
  bytes in_place = expected;
  // Decryption runs in place, with one pointer as both input and output, and must recover the
  // plain text from the openssl stream.
  reader.decrypt(in_place.data(), in_place.data(), static_cast<unsigned>(in_place.size()));
  EXPECT_EQ(hex(in_place), hex(plain));
}

TEST(AesGcm, DefaultKeyAndSwappedNumbers) {
  const bytes plain = random_bytes(64, 8);
  // A default-constructed object matches the stream of an empty pass phrase and two zero numbers.
  crypto_t defaults;
  EXPECT_EQ(hex(run(defaults, true, plain)), hex(openssl_stream("", 0, 0, plain)));

  // Swapping the numbers keeps the XOR word but swaps the IV's first two words, so the streams
  // must differ. The swapped one must still equal its own openssl stream.
  crypto_t ab("p", 1, 2), ba("p", 2, 1);
  const bytes with_ab = run(ab, true, plain), with_ba = run(ba, true, plain);
  EXPECT_NE(hex(with_ab), hex(with_ba));
  EXPECT_EQ(hex(with_ba), hex(openssl_stream("p", 2, 1, plain)));
}

TEST(AesGcm, DirectionIsFixedByTheFirstCall) {
  // Whichever of encrypt or decrypt is called first fixes the direction. Any later call in the
  // other direction raises crypt_exception.
  crypto_t c("p", 1, 2);
  unsigned char buf[4] = {};
  c.encrypt(buf, buf, sizeof buf);
  EXPECT_EQ(raised<crypt_error>([&] { c.decrypt(buf, buf, sizeof buf); }), "unable to change initialized direction");

  crypto_t d("p", 1, 2);
  d.decrypt(buf, buf, sizeof buf);
  EXPECT_EQ(raised<crypt_error>([&] { d.encrypt(buf, buf, sizeof buf); }), "unable to change initialized direction");
}

TEST(AesGcm, CopyRestartsTheStreamAndMoveLeavesTheSourceUnkeyed) {
  const bytes plain = random_bytes(48, 9);
  crypto_t fresh("copy", 3, 4);
  const bytes full = run(fresh, true, plain);

  crypto_t used("copy", 3, 4);
  // used has already consumed 16 bytes of its stream before it is copied.
  run(used, true, bytes(plain.begin(), plain.begin() + 16));
  crypto_t copy(used);  // encrypting, from the start of the stream
  EXPECT_EQ(hex(run(copy, true, plain)), hex(full));
  // The copy inherits the encrypting direction as well as the key.
  EXPECT_EQ(raised<crypt_error>([&] { run(copy, false, plain); }), "unable to change initialized direction");

  crypto_t assigned;
  assigned.assign(used);
  EXPECT_EQ(hex(run(assigned, true, plain)), hex(full));

  // The moved-to object continues at byte 16, where used stopped. used is left without a cipher
  // and fails until a fresh object is assigned to it.
  crypto_t moved(std::move(used));
  EXPECT_EQ(hex(run(moved, true, bytes(plain.begin() + 16, plain.end()))), hex(bytes(full.begin() + 16, full.end())));
  EXPECT_EQ(raised<crypt_error>([&] { run(used, true, plain); }), "unable to initialize AES-256-GCM cipher");
  used.assign(crypto_t("copy", 3, 4));
  EXPECT_EQ(hex(run(used, true, plain)), hex(full));
}

// GOST R 34.11-94 digest (809) of the engine against published values, libgcrypt and the OpenSSL
// GOST engine.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <string>

#include "gost/fixtures.hpp"

using namespace gost_test;

namespace {

// Digest through the engine's method, the input fed in pieces of `chunk` bytes (0: at once).
bytes engine_digest_of(const bytes& data, std::size_t chunk = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bytes out(32);
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex(ctx, engine_digest(NID_id_GostR3411_94), engine()) == 1;
  if (chunk == 0) chunk = std::max<std::size_t>(data.size(), 1);
  for (std::size_t off = 0; ok && off < data.size(); off += chunk)
    ok = EVP_DigestUpdate(ctx, data.data() + off, std::min(chunk, data.size() - off)) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  return ok ? out : bytes{};
}

bytes gcrypt_digest_of(const bytes& data) {
  gcrypt_ready();
  bytes out(32);
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, out.data(), data.data(), data.size());
  return out;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

}  // namespace

TEST(Gost94, PublishedVectors) {
  EXPECT_EQ(hex(engine_digest_of(text("abc"))),
            "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
  // The standard's value for the empty text (no block hashed), not the GOST engine's.
  EXPECT_EQ(hex(engine_digest_of({})),
            "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
}

TEST(Gost94, EqualsLibgcryptForLengthsAndChunkings) {
  const std::size_t lengths[] = {1, 31, 32, 33, 63, 64, 65, 100, 1000, 4096 + 7, 100000};
  const std::size_t chunks[] = {0, 1, 7, 32, 33};
  std::uint32_t seed = 1;
  for (std::size_t n : lengths) {
    const bytes data = random_bytes(n, seed++);
    const std::string expected = hex(gcrypt_digest_of(data));
    for (std::size_t c : chunks) {
      if (n > 5000 && c != 0 && c < 32) continue;  // long inputs in small pieces add nothing
      EXPECT_EQ(hex(engine_digest_of(data, c)), expected) << "length " << n << ", chunk " << c;
    }
  }
  // Blocks whose sum carries through all its 64-bit words: all ones, then one.
  bytes carrying(64, 0xFF);
  carrying[32] = 1;
  std::fill(carrying.begin() + 33, carrying.end(), 0);
  EXPECT_EQ(hex(engine_digest_of(carrying)), hex(gcrypt_digest_of(carrying)));
}

TEST(Gost94, EqualsOpenSslGostEngineForNonEmptyFiles) {
  scratch_dir dir;
  for (std::size_t n : {3u, 32u, 1000u}) {
    const bytes data = random_bytes(n, 100 + static_cast<std::uint32_t>(n));
    const auto r =
        run_openssl({"dgst", "-engine", "gost", "-md_gost94", "-r", dir.write("in", data)}, dir);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(hex(engine_digest_of(data)) + " "), std::string::npos) << r.output;
  }
}

TEST(Gost94, CopiedContextContinuesOnItsOwn) {
  const bytes head = random_bytes(45, 7), tail = random_bytes(70, 8);
  bytes whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());

  EVP_MD_CTX* a = EVP_MD_CTX_new();
  EVP_MD_CTX* b = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(a, engine_digest(NID_id_GostR3411_94), engine()), 1);
  ASSERT_EQ(EVP_DigestUpdate(a, head.data(), head.size()), 1);
  ASSERT_EQ(EVP_MD_CTX_copy_ex(b, a), 1);
  // The original goes on with other data and is freed before the copy finishes.
  ASSERT_EQ(EVP_DigestUpdate(a, head.data(), head.size()), 1);
  EVP_MD_CTX_free(a);
  bytes out(32);
  ASSERT_EQ(EVP_DigestUpdate(b, tail.data(), tail.size()), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(b, out.data(), nullptr), 1);
  EVP_MD_CTX_free(b);
  EXPECT_EQ(hex(out), hex(gcrypt_digest_of(whole)));
}

TEST(Gost94, FoundByNameAndNumber) {
  engine();
  const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_94);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(EVP_MD_get_size(md), 32);
  EXPECT_EQ(EVP_get_digestbyname("md_gost94"), md);
}

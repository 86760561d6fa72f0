// The GOST R 34.11-94 digest object over the process's GOST engine: values against libgcrypt and
// the OpenSSL GOST engine, the word form, copies and files.
#include "gost/oracles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/hash/digest.h"

using namespace gost_test;
using runtime::hash::gost_t;

namespace {

std::string digest_hex(const bytes& data) {
  gost_t d;
  d.feed(runtime::lstr_t(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size())));
  d.finalize();
  return d.hex_digest();
}

}  // namespace

TEST(GostDigest, ValuesAgreeWithLibgcrypt) {
  EXPECT_EQ(digest_hex({'a', 'b', 'c'}), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
  EXPECT_EQ(digest_hex({}), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  for (std::size_t n : {1u, 31u, 32u, 33u, 1000u, 70000u}) {
    const bytes data = random_bytes(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(digest_hex(data), hex(gcrypt_gost94(data))) << "length " << n;
  }
  gost_t d;
  EXPECT_STREQ(d.name(), "md_gost94");
  d.finalize();
  EXPECT_EQ(d.digest_length(), 32u);
}

TEST(GostDigest, WordFormIsTheDigestBytesLittleEndian) {
  const bytes data = random_bytes(333, 1);
  gost_t d;
  d.feed(runtime::lstr_t(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size())));
  d.finalize();
  const unsigned char* raw = d.raw_digest();
  unsigned char copied[32];
  d.copy_to(copied);
  EXPECT_EQ(std::memcmp(copied, raw, 32), 0);
  unsigned w[8];
  d.copy_to(w);
  EXPECT_EQ(w[0], raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<unsigned>(raw[3]) << 24);
  EXPECT_EQ(w[7], raw[28] | raw[29] << 8 | raw[30] << 16 | static_cast<unsigned>(raw[31]) << 24);
  EXPECT_EQ(d.get_hash(), d.get_hash());
  EXPECT_EQ(std::memcmp(d.get_hash(), w, sizeof w), 0);

  // After a restart the word form follows the new digest.
  d.restart();
  d.feed("abc");
  d.finalize();
  d.copy_to(w);
  EXPECT_EQ(w[0], 0x6d0585b2u);
}

TEST(GostDigest, CopyContinuesOnItsOwn) {
  const bytes head = random_bytes(45, 2), tail = random_bytes(70, 3);
  auto view = [](const bytes& b) {
    return runtime::lstr_t(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
  };
  auto original = std::make_unique<gost_t>();
  original->feed(view(head));
  gost_t copy(*original);
  original->feed(view(head));
  original.reset();
  copy.feed(view(tail));
  copy.finalize();
  bytes whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());
  EXPECT_EQ(copy.hex_digest(), hex(gcrypt_gost94(whole)));
}

TEST(GostDigest, FilesAgreeWithTheOpenSslGostEngine) {
  scratch_dir dir;
  const bytes data = random_bytes(100000, 4);  // several 32 KiB blocks
  const std::string path = dir.write("data", data);
  gost_t d;
  d.update_from_file(path.c_str());
  d.finalize();
  const auto r = run_openssl({"dgst", "-engine", "gost", "-md_gost94", "-r", path}, dir);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(std::string(d.hex_digest()) + " "), std::string::npos) << r.output;
}

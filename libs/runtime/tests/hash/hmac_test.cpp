#include "runtime/hash/hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using runtime::lstr_t;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

std::string range_key() {  // 0x01 .. 0x19
  std::string s;
  for (int i = 1; i <= 25; ++i) s += static_cast<char>(i);
  return s;
}

struct vector_t {
  std::string key, data, hex;
};

template <class Hmac>
std::string hmac_of(const std::string& key, const std::string& data) {
  Hmac h(key.data(), static_cast<unsigned>(key.size()));
  return h.produce(data.data(), static_cast<unsigned>(data.size())).hex_digest();
}

TEST(Hmac, Sha256MatchesRfc4231) {
  const vector_t cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range_key(), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_of<runtime::hmac_sha256_t>(c.key, c.data), c.hex) << c.data;
}

TEST(Hmac, Md5MatchesRfc2202) {
  const vector_t cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {range_key(), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_of<runtime::hmac_md5_t>(c.key, c.data), c.hex) << c.data;
}

TEST(Hmac, OneObjectProducesOneHmacAfterAnother) {
  runtime::hmac_md5_t h("Jefe");  // NUL-terminated key
  EXPECT_EQ(h.digest_length(), 0u);
  EXPECT_STREQ(h.hex_digest(), "");
  const std::string first = h.produce("what do ya want for nothing?").hex_digest();
  EXPECT_EQ(first, "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(h.produce("what do ya want for nothing?").hex_digest(), first);
  EXPECT_EQ(h.digest_length(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(h.raw_digest()[0]), 0x75);

  // update0 in pieces; after a finalization it starts over with the same key.
  h.update0("what do ya ");
  h.update0("want for nothing?", 17);
  EXPECT_STREQ(h.finalize().hex_digest(), first.c_str());
  h.update0("what do ya want for nothing?");
  EXPECT_STREQ(h.finalize().hex_digest(), first.c_str());
  EXPECT_STREQ(h.finalize().hex_digest(), first.c_str()) << "finalizing twice keeps the digest";

  // restart drops what was added.
  h.update0("noise");
  h.restart();
  EXPECT_STREQ(h.produce("what do ya want for nothing?").hex_digest(), first.c_str());
}

TEST(Hmac, Marinade) {
  EXPECT_EQ(runtime::hmac_sha256_t::marinade(lstr_t("secret text"), lstr_t()), "secret text");
  EXPECT_EQ(runtime::hmac_sha256_t::marinade(lstr_t("what do ya want for nothing?"), lstr_t("Jefe")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string binary_key = bytes({0, 1, 0, 2});
  EXPECT_EQ(runtime::hmac_sha256_t::marinade(lstr_t("x"), lstr_t(binary_key)).size(), 64u);
  EXPECT_NE(runtime::hmac_sha256_t::marinade(lstr_t("x"), lstr_t(binary_key)),
            runtime::hmac_sha256_t::marinade(lstr_t("x"), lstr_t(binary_key.data(), 1)));
}

}  // namespace


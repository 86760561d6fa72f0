// The GOST filters: two filters with one key decrypt any split of the stream, whichever side
// draws the IV; the IV crosses the wire only encrypted; encryption leaves the caller's bytes.
#include "network/filters/gost_filter.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layers/layer_fixture.h"
#include "runtime/gost/crypto.h"

namespace {

using kst_layer_testing::bytes;
using network::request_queue;

std::string random_bytes(std::size_t size, std::mt19937& random) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Runs `text` through the filter in random calls of random requests.
template <class Filter>
std::string in_pieces(Filter& filter, const std::string& text, std::mt19937& random) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    request_queue call;
    for (int requests = static_cast<int>(random() % 3); requests >= 0 && at < text.size(); --requests) {
      const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + random() % 300);
      call.push_back(bytes(text.substr(at, n)));
      at += n;
    }
    std::string before, after;
    call.copy(before);
    std::string piece;
    filter.transform(call).copy(piece);
    out += piece;
    if constexpr (std::is_same_v<Filter, network::gost_encrypt_filter>) {
      call.copy(after);
      EXPECT_EQ(before, after) << "the caller's bytes changed";
    }
  }
  return out;
}

TEST(GostFilters, AnySplitDecryptsWhicheverSideDrawsTheIv) {
  std::mt19937 random(7);
  const std::string key = "connection key";
  const std::string plain = random_bytes(20000, random);
  for (const bool encryptor_draws : {true, false}) {
    SCOPED_TRACE(encryptor_draws ? "the encrypting side draws the IV" : "the decrypting side draws the IV");
    for (int run = 0; run < 5; ++run) {
      unsigned iv[2] = {0, 0};
      std::unique_ptr<network::gost_encrypt_filter> encrypt;
      std::unique_ptr<network::gost_decrypt_filter> decrypt;
      if (encryptor_draws) {
        encrypt = std::make_unique<network::gost_encrypt_filter>(key, iv, true);
        decrypt = std::make_unique<network::gost_decrypt_filter>(key, iv, false);
      } else {
        decrypt = std::make_unique<network::gost_decrypt_filter>(key, iv, true);
        encrypt = std::make_unique<network::gost_encrypt_filter>(key, iv, false);
      }
      const std::string wire = in_pieces(*encrypt, plain, random);
      EXPECT_TRUE(encrypt->flush().empty());
      ASSERT_EQ(wire.size(), plain.size());
      EXPECT_NE(wire, plain);
      EXPECT_EQ(in_pieces(*decrypt, wire, random), plain);
    }
  }
  // Another key reads nothing.
  unsigned iv[2];
  network::gost_encrypt_filter encrypt(key, iv, true);
  network::gost_decrypt_filter other("another key", iv, false);
  EXPECT_NE(in_pieces(other, in_pieces(encrypt, plain, random), random), plain);
}

// The 8 bytes handed to the peer are the IV under one block encryption: the cipher itself,
// started from their decryption, writes what the filter writes.
TEST(GostFilters, TheIvCrossesEncrypted) {
  const std::string key = "connection key";
  unsigned iv[2];
  network::gost_encrypt_filter encrypt(key, iv, true);
  runtime::security::gost::crypto_t oracle;
  oracle.init(key.data(), static_cast<unsigned>(key.size()));
  unsigned plain_iv[2];
  oracle.decrypt(iv, plain_iv);
  EXPECT_FALSE(plain_iv[0] == iv[0] && plain_iv[1] == iv[1]);
  runtime::security::gost::crypto_t reference;
  reference.init(key.data(), static_cast<unsigned>(key.size()), plain_iv[0], plain_iv[1]);
  const std::string text = "the stream starts from the exported IV";
  std::string want(text.size(), '\0');
  reference.cfb_b_encrypt(text.data(), want.data(), static_cast<unsigned>(text.size()));
  request_queue q = bytes(text);
  std::string got;
  encrypt.transform(q).copy(got);
  EXPECT_EQ(got, want);
}

}  // namespace

// CryptoPro key wrap and KEK diversification.
#include "gost/keywrap.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "gost/gost89.hpp"

namespace gost::detail {
namespace {

// RFC 4357, 6.5: eight rounds; round i sums the key words selected by the bits of UKM byte i (and
// the others), and CFB-encrypts the key under itself with those two sums as IV.
void diversify(kst_gost89_state& cipher, const unsigned char kek[32], const unsigned char ukm[8],
               unsigned char out[32]) noexcept {
  std::memcpy(out, kek, 32);
  for (int i = 0; i < 8; ++i) {
    std::uint32_t set = 0, clear = 0;
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t word = load_le32(out + 4 * j);
      if (ukm[i] >> j & 1)
        set += word;
      else
        clear += word;
    }
    unsigned char iv[8];
    store_le32(iv, set);
    store_le32(iv + 4, clear);
    kst_gost89_set_key(&cipher, out);
    cfb_encrypt(cipher, iv, out, out, 4);
  }
}

// Keys `cipher` with KEK(UKM).
void key_with_diversified(kst_gost89_state& cipher, const unsigned char kek[32],
                          const unsigned char ukm[8]) noexcept {
  unsigned char diversified[32];
  init_state(cipher);
  diversify(cipher, kek, ukm, diversified);
  kst_gost89_set_key(&cipher, diversified);
  OPENSSL_cleanse(diversified, sizeof diversified);
}

}  // namespace

void wrap_key(const unsigned char kek[32], const unsigned char ukm[8], const unsigned char cek[32],
              unsigned char encrypted[32], unsigned char mac[4]) noexcept {
  kst_gost89_state cipher;
  key_with_diversified(cipher, kek, ukm);
  for (int b = 0; b < 4; ++b) kst_gost89_encrypt_block(&cipher, cek + 8 * b, encrypted + 8 * b);
  imit(cipher, ukm, cek, 32, mac);
  OPENSSL_cleanse(cipher.k, sizeof cipher.k);
}

bool unwrap_key(const unsigned char kek[32], const unsigned char ukm[8],
                const unsigned char encrypted[32], const unsigned char mac[4],
                unsigned char cek[32]) noexcept {
  kst_gost89_state cipher;
  key_with_diversified(cipher, kek, ukm);
  for (int b = 0; b < 4; ++b) kst_gost89_decrypt_block(&cipher, encrypted + 8 * b, cek + 8 * b);
  unsigned char expected[4];
  imit(cipher, ukm, cek, 32, expected);
  OPENSSL_cleanse(cipher.k, sizeof cipher.k);
  const bool ok = CRYPTO_memcmp(expected, mac, 4) == 0;
  if (!ok) OPENSSL_cleanse(cek, 32);
  return ok;
}

}  // namespace gost::detail

// CryptoPro key wrap (RFC 4357, 6.3 to 6.5): a 32-byte content key encrypted under a
// key-encryption key diversified by the UKM, with a 4-byte MAC that exposes a wrong key.
#pragma once

namespace gost::detail {

void wrap_key(const unsigned char kek[32], const unsigned char ukm[8], const unsigned char cek[32],
              unsigned char encrypted[32], unsigned char mac[4]) noexcept;

// False when the MAC does not match (wrong key-encryption key or damaged data); `cek` is then
// zeroed.
bool unwrap_key(const unsigned char kek[32], const unsigned char ukm[8],
                const unsigned char encrypted[32], const unsigned char mac[4],
                unsigned char cek[32]) noexcept;

}  // namespace gost::detail

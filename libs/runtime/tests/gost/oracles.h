// The GOST library's test helpers (libgcrypt as an oracle, the openssl program with the OpenSSL
// GOST engine, scratch directories, deterministic random bytes), for the runtime's GOST tests.
// Include it first: the helpers use OpenSSL's deprecated ENGINE interface.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "gost/fixtures.hpp"

namespace gost_test {

// libgcrypt's GOST R 34.11-94 with the CryptoPro S-box: the digest bytes.
inline bytes gcrypt_gost94(const bytes& data) {
  gcrypt_ready();
  bytes out(32);
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, out.data(), data.data(), data.size());
  return out;
}

}  // namespace gost_test

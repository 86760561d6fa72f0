// Helpers of the certificate, message and key-exchange tests.
#pragma once

#include "gost/oracles.h"

#include <functional>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/security/gost_signature.h"

namespace crypto_test {

using gost_test::bytes;

// The message of the error of kind `Kind` that `f` raises; "(nothing)" when it raises none.
template <class Kind>
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const typename Kind::shell& e) {
    return e.what();
  }
  return "(nothing)";
}

using key_error = exceptions_namespace::gost_key_exception;
using cert_error = exceptions_namespace::gost_cert_exception;
using bug_error = exceptions_namespace::BUG_exception;

// A new key pair.
inline runtime::security::sh_gost_signature_t new_key() {
  auto key = std::make_shared<runtime::security::gost_signature_t>();
  key->create_key();
  return key;
}

// The key's SubjectPublicKeyInfo with the published parameter sets of its curve and S-box
// (CryptoPro A, the hash parameter set), as the OpenSSL GOST engine reads it: x and y
// little-endian.
inline bytes published_public_key_der(const runtime::security::gost_signature_t& key) {
  bytes der = {0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13, 0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03,
               0x02, 0x02, 0x23, 0x01, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
  for (const unsigned* coordinate : {key.upubX, key.upubY})
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) der.push_back(static_cast<unsigned char>(coordinate[i] >> (8 * j)));
  return der;
}

}  // namespace crypto_test

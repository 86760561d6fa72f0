// Encryption of data, or of a bare 32-byte stream key, to a GOST R 34.10-2001 public key, and
// decryption with the matching private key: members encrypt, decrypt, encrypt_key and
// decrypt_key of gost_signature_t (runtime/security/gost_signature.h).
//
// The stream key travels by GOST key transport (RFC 4357/4490: VKO key agreement with an
// ephemeral key and the CryptoPro key wrap, whose MAC exposes a wrong private key); the data are
// encrypted with GOST 28147-89 in CFB mode under that key.
//
// Encrypted message, K bytes of transported key, N bytes of data (numbers big-endian):
//   "GR4\x10" (47 52 34 10), version 01 01 01 01, K, IV word 0, IV word 1,
//   the GOST R 34.11-94 digest of the plain data (32 bytes), the transported key,
//   the encrypted data, the tail 10 34 52 47.
// Encrypted stream key:
//   67 72 34 10, version 01 01 01 01, K, the transported key, the tail 10 34 72 67.
//
// The blocks have no integrity protection beyond the digest of the plain data; N is at most
// 2^31 - 1. Failures raise gost_key_exception; the cipher's own errors are those of
// runtime::security::gost::crypto_t.
#pragma once

namespace runtime::security::signature {

// A 32-byte symmetric key, overwritten with zeros when it is destroyed.
struct stream_key_t {
  unsigned char key[32] = {};

  stream_key_t() noexcept = default;
  stream_key_t(const stream_key_t&) = delete;
  stream_key_t& operator=(const stream_key_t&) = delete;
  ~stream_key_t();
};

}  // namespace runtime::security::signature

// What the stream ciphers over OpenSSL's EVP interface share (the GOST 28147-89 cipher object
// and the AES-256-GCM stream cipher): a key made as the digest of key material, and a cipher
// context fed in pieces.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace runtime::security::evp_stream {

// The digest of the bytes with `md` (of `engine`; OpenSSL's own when null) into `out`;
// hash_exception "unable to initialize <name> digest", "unable to update <name> digest" or
// "unable to finalize <name> digest" on failure.
void digest(const EVP_MD* md, ENGINE* engine, const char* name, const void* data, std::size_t length,
            unsigned char* out);

// Feeds `length` bytes through a context that is set up, in pieces of at most 2^31 - 1 bytes
// (OpenSSL takes an int length); every piece must come out at its own length. Null on success,
// else the failure as a format with one %s for "encrypt" or "decrypt": "unable to %s data block"
// or "invalid %sed data block length".
const char* update(EVP_CIPHER_CTX* ctx, const void* in, void* out, unsigned length) noexcept;

// The four bytes of `v`, least significant first (the layout of both ciphers' IV words).
inline void store_le32(unsigned char* p, unsigned v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace runtime::security::evp_stream

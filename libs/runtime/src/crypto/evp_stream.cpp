/*
 * Shared OpenSSL EVP helpers: a one-shot digest that frees its context on every path and raises
 * naming the step that failed, and a cipher feed that splits long inputs into pieces sized for an
 * int.
 */
#include "crypto/evp_stream.h"

#include <climits>

#include "runtime/exceptions/kinds.h"

namespace runtime::security::evp_stream {

void digest(const EVP_MD* md, ENGINE* engine, const char* name, const void* data, std::size_t length,
            unsigned char* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const char* failure = nullptr;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, engine) != 1)
    failure = "initialize";
  else if (EVP_DigestUpdate(ctx, data, length) != 1)
    failure = "update";
  else if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1)
    failure = "finalize";
  // EVP_MD_CTX_free accepts null, so the context is freed before the raise even when its
  // allocation failed.
  EVP_MD_CTX_free(ctx);
  if (failure != nullptr) exceptions_namespace::hash_exception::raise("unable to %s %s digest", failure, name);
}

const char* update(EVP_CIPHER_CTX* ctx, const void* in, void* out, unsigned length) noexcept {
  auto src = static_cast<const unsigned char*>(in);
  auto dst = static_cast<unsigned char*>(out);
  while (length > 0) {
    // For example, a length of 2^32 - 1 is fed as INT_MAX, INT_MAX and then 1.
    const int piece = length > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    int produced = 0;
    if (EVP_CipherUpdate(ctx, dst, &produced, src, piece) != 1) return "unable to %s data block";
    // A stream cipher must emit exactly as many bytes as it takes in, since dst advances by piece.
    if (produced != piece) return "invalid %sed data block length";
    src += piece;
    dst += piece;
    length -= static_cast<unsigned>(piece);
  }
  return nullptr;
}

}  // namespace runtime::security::evp_stream

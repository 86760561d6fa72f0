/*
 * Computes SHA-256 over OpenSSL's EVP interface: the constructor creates and initializes the
 * context, feed adds bytes and finish returns the digest. Any failure is latched in failed_, so
 * later feeds do nothing and finish returns an empty vector.
 */
#include "symbols/digest.h"

#include <openssl/evp.h>

namespace runtime::symbols {

digest_t::digest_t() : context_(EVP_MD_CTX_new()) {
  failed_ = context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1;
}

digest_t::~digest_t() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void digest_t::feed(const void* data, std::size_t size) {
  if (!failed_) failed_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1;
}

std::vector<unsigned char> digest_t::finish() {
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  if (failed_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &size) != 1) return {};
  out.resize(size);
  return out;
}

}  // namespace runtime::symbols

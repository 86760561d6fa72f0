#include "hash/method.h"

namespace runtime::hash::impl::method {

namespace {

// The fetched method lives as long as the process; the built-in one stands in if the fetch
// fails, so that the failure shows where the context is initialised.
const EVP_MD* fetch(const char* name, const EVP_MD* builtin) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : builtin;
}

}  // namespace

const EVP_MD* md5() {
  static const EVP_MD* const m = fetch("MD5", EVP_md5());
  return m;
}
const EVP_MD* sha1() {
  static const EVP_MD* const m = fetch("SHA1", EVP_sha1());
  return m;
}
const EVP_MD* sha224() {
  static const EVP_MD* const m = fetch("SHA2-224", EVP_sha224());
  return m;
}
const EVP_MD* sha256() {
  static const EVP_MD* const m = fetch("SHA2-256", EVP_sha256());
  return m;
}
const EVP_MD* sha384() {
  static const EVP_MD* const m = fetch("SHA2-384", EVP_sha384());
  return m;
}
const EVP_MD* sha512() {
  static const EVP_MD* const m = fetch("SHA2-512", EVP_sha512());
  return m;
}

}  // namespace runtime::hash::impl::method

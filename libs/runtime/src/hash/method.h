// OpenSSL's digest methods, fetched once for the process: a digest context initialised with
// a fetched method skips the provider lookup that every initialisation would otherwise make.
#pragma once

#include <openssl/evp.h>

namespace runtime::hash::impl::method {

const EVP_MD* md5();
const EVP_MD* sha1();
const EVP_MD* sha224();
const EVP_MD* sha256();
const EVP_MD* sha384();
const EVP_MD* sha512();

}  // namespace runtime::hash::impl::method

// Owning holders for the OpenSSL objects the library uses.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

namespace gost::detail {

// The free function is a template argument, so the deleter is stateless and each holder is the
// size of a plain pointer.
template <typename T, void (*Free)(T*)>
struct ossl_deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

// The clearing frees used below for BIGNUM and EC_POINT wipe their values before releasing them.
template <typename T, void (*Free)(T*)>
using ossl_ptr = std::unique_ptr<T, ossl_deleter<T, Free>>;

using bn_ptr = ossl_ptr<BIGNUM, BN_clear_free>;
using bn_ctx_ptr = ossl_ptr<BN_CTX, BN_CTX_free>;
using ec_group_ptr = ossl_ptr<EC_GROUP, EC_GROUP_free>;
using ec_point_ptr = ossl_ptr<EC_POINT, EC_POINT_clear_free>;
using ec_key_ptr = ossl_ptr<EC_KEY, EC_KEY_free>;
using ecdsa_sig_ptr = ossl_ptr<ECDSA_SIG, ECDSA_SIG_free>;
using evp_pkey_ptr = ossl_ptr<EVP_PKEY, EVP_PKEY_free>;

}  // namespace gost::detail

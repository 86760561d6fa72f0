// The OpenSSL method objects of the engine. The digests and ciphers are built once and kept for
// the life of the process (OpenSSL's name tables refer to them); the public-key and ASN.1 methods
// are made for each engine, which frees them when it is freed.
#pragma once

#include <openssl/evp.h>

namespace gost::detail {

const EVP_MD* digest_method();            // GOST R 34.11-94 (809)
const EVP_MD* mac_method();               // GOST 28147-89 MAC (815)
const EVP_CIPHER* cfb_method();           // GOST 28147-89 CFB (813)
const EVP_CIPHER* counter_method();       // GOST 28147-89 counter mode (814)
EVP_PKEY_METHOD* new_pkey_method();       // GOST R 34.10-2001 (811)
EVP_PKEY_ASN1_METHOD* new_asn1_method();  // GOST R 34.10-2001 (811)

}  // namespace gost::detail

// The OpenSSL method objects of the engine, built once and kept for the life of the process
// (OpenSSL's name tables and engines refer to them).
#pragma once

#include <openssl/evp.h>

namespace gost::detail {

const EVP_MD* digest_method();        // GOST R 34.11-94 (809)
const EVP_MD* mac_method();           // GOST 28147-89 MAC (815)
const EVP_CIPHER* cfb_method();       // GOST 28147-89 CFB (813)
const EVP_CIPHER* counter_method();   // GOST 28147-89 counter mode (814)
EVP_PKEY_METHOD* pkey_method();       // GOST R 34.10-2001 (811)
EVP_PKEY_ASN1_METHOD* asn1_method();  // GOST R 34.10-2001 (811)

}  // namespace gost::detail

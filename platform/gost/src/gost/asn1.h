/* ASN.1 structures of GOST R 34.10-2001 keys and of GOST key transport (RFC 4491, RFC 4490). */
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* GostR3410-2001-PublicKeyParameters: the curve, the hash parameters and, optionally, the cipher
 * parameters (id-Gost28147-89-CryptoPro-A-ParamSet when absent). */
typedef struct kst_gost_key_params_st {
  ASN1_OBJECT* key_params;
  ASN1_OBJECT* hash_params;
  ASN1_OBJECT* cipher_params;
} KST_GOST_KEY_PARAMS;
DECLARE_ASN1_FUNCTIONS(KST_GOST_KEY_PARAMS)

/* SubjectPublicKeyInfo, read and written without OpenSSL's key decoding. */
typedef struct kst_gost_public_key_st {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* key;
} KST_GOST_PUBLIC_KEY;
DECLARE_ASN1_FUNCTIONS(KST_GOST_PUBLIC_KEY)

/* Gost28147-89-EncryptedKey without the optional mask key. */
typedef struct kst_gost_encrypted_key_st {
  ASN1_OCTET_STRING* encrypted_key;
  ASN1_OCTET_STRING* mac;
} KST_GOST_ENCRYPTED_KEY;
DECLARE_ASN1_FUNCTIONS(KST_GOST_ENCRYPTED_KEY)

/* GostR3410-TransportParameters. */
typedef struct kst_gost_transport_params_st {
  ASN1_OBJECT* cipher_params;
  KST_GOST_PUBLIC_KEY* ephemeral_key;
  ASN1_OCTET_STRING* ukm;
} KST_GOST_TRANSPORT_PARAMS;
DECLARE_ASN1_FUNCTIONS(KST_GOST_TRANSPORT_PARAMS)

/* GostR3410-KeyTransport. */
typedef struct kst_gost_key_transport_st {
  KST_GOST_ENCRYPTED_KEY* key;
  KST_GOST_TRANSPORT_PARAMS* params;
} KST_GOST_KEY_TRANSPORT;
DECLARE_ASN1_FUNCTIONS(KST_GOST_KEY_TRANSPORT)

#ifdef __cplusplus
}
#endif

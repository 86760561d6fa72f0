// Small helpers shared by every OpenSSL user: typed free functions (deleters for resource
// holders), the text of OpenSSL's error queue and the addition of an X.509 v3 extension.
#pragma once

#include <string>

// OpenSSL's object types, declared by their structure tags so that this header stays free of
// OpenSSL's own headers. ASN1_INTEGER, ASN1_ENUMERATED and ASN1_STRING share one tag.
extern "C" {
struct asn1_string_st;
struct asn1_object_st;
struct bio_st;
struct bignum_st;
struct ec_key_st;
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct evp_pkey_ctx_st;
struct evp_pkey_st;
struct hmac_ctx_st;
struct rsa_st;
struct X509_extension_st;
struct X509_name_st;
struct X509_req_st;
struct x509_st;
}

namespace runtime::ssl {

// Each hands its argument (null included) to the OpenSSL function of the same stem.
void ASN1_ENUMERATED_free_wrap(asn1_string_st* p);
void ASN1_INTEGER_free_wrap(asn1_string_st* p);
void ASN1_OBJECT_free_wrap(asn1_object_st* p);
void ASN1_STRING_free_wrap(asn1_string_st* p);
void BIO_free_all_wrap(bio_st* p);
void BN_free_wrap(bignum_st* p);
void EC_KEY_free_wrap(ec_key_st* p);
void EVP_CIPHER_CTX_free_wrap(evp_cipher_ctx_st* p);
void EVP_CIPHER_meth_free_wrap(evp_cipher_st* p);
void EVP_MD_CTX_destroy_wrap(evp_md_ctx_st* p);
void EVP_MD_meth_free_wrap(evp_md_st* p);
void EVP_PKEY_CTX_free_wrap(evp_pkey_ctx_st* p);
void EVP_PKEY_free_wrap(evp_pkey_st* p);
void HMAC_CTX_free_wrap(hmac_ctx_st* p);
void RSA_free_wrap(rsa_st* p);
void X509_EXTENSION_free_wrap(X509_extension_st* p);
void X509_NAME_free_wrap(X509_name_st* p);
void X509_REQ_free_wrap(X509_req_st* p);
void X509_free_wrap(x509_st* p);

// Releases memory that OpenSSL allocated.
void free(void* p);

// "REASON (error 0xCODE from FUNCTION (LIBRARY))" for one error code.
std::string ssl_error(int code);

// The texts of all errors queued for the calling thread, oldest first, joined with
// " because of "; the queue is left empty. "unknown error" when nothing was queued.
std::string ssl_error();

// Adds the extension `nid` built from the configuration text `value` to `cert`; the issuer of
// the extension context is `issuer`, or the certificate itself when null. 1 on success, 0 when
// OpenSSL cannot build the extension (its error queue tells why).
int add_x509v3_ext(x509_st* cert, int nid, const char* value, x509_st* issuer);

}  // namespace runtime::ssl

#include "runtime/ssl/ssl_utils.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The typed wrappers below must keep handing over the deprecated object types (EC_KEY, RSA,
// HMAC_CTX, EVP_*_meth) that the older code paths of the system still hold.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstdio>

namespace runtime::ssl {

void ASN1_ENUMERATED_free_wrap(asn1_string_st* p) { ::ASN1_ENUMERATED_free(p); }
void ASN1_INTEGER_free_wrap(asn1_string_st* p) { ::ASN1_INTEGER_free(p); }
void ASN1_OBJECT_free_wrap(asn1_object_st* p) { ::ASN1_OBJECT_free(p); }
void ASN1_STRING_free_wrap(asn1_string_st* p) { ::ASN1_STRING_free(p); }
void BIO_free_all_wrap(bio_st* p) { ::BIO_free_all(p); }
void BN_free_wrap(bignum_st* p) { ::BN_free(p); }
void EC_KEY_free_wrap(ec_key_st* p) { ::EC_KEY_free(p); }
void EVP_CIPHER_CTX_free_wrap(evp_cipher_ctx_st* p) { ::EVP_CIPHER_CTX_free(p); }
void EVP_CIPHER_meth_free_wrap(evp_cipher_st* p) { ::EVP_CIPHER_meth_free(p); }
void EVP_MD_CTX_destroy_wrap(evp_md_ctx_st* p) { ::EVP_MD_CTX_free(p); }
void EVP_MD_meth_free_wrap(evp_md_st* p) { ::EVP_MD_meth_free(p); }
void EVP_PKEY_CTX_free_wrap(evp_pkey_ctx_st* p) { ::EVP_PKEY_CTX_free(p); }
void EVP_PKEY_free_wrap(evp_pkey_st* p) { ::EVP_PKEY_free(p); }
void HMAC_CTX_free_wrap(hmac_ctx_st* p) { ::HMAC_CTX_free(p); }
void RSA_free_wrap(rsa_st* p) { ::RSA_free(p); }
void X509_EXTENSION_free_wrap(X509_extension_st* p) { ::X509_EXTENSION_free(p); }
void X509_NAME_free_wrap(X509_name_st* p) { ::X509_NAME_free(p); }
void X509_REQ_free_wrap(X509_req_st* p) { ::X509_REQ_free(p); }
void X509_free_wrap(x509_st* p) { ::X509_free(p); }

#pragma GCC diagnostic pop

void free(void* p) { ::CRYPTO_free(p, "ssl-utils", 64); }

namespace {

const char* or_default(const char* text, const char* fallback) {
  return text != nullptr && *text != '\0' ? text : fallback;
}

// `function` comes from the error queue entry when there is one: OpenSSL 3 no longer maps a
// code to a function name.
std::string error_text(unsigned long code, const char* function) {
  // The texts are loaded on first use; a process that has not yet made OpenSSL load them would
  // otherwise see the fallbacks.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::string text = or_default(ERR_reason_error_string(code), "unknown error");
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(code));
  text += " (error 0x";
  text += digits;
  text += " from ";
  text += or_default(function, "unknown-func");
  text += " (";
  text += or_default(ERR_lib_error_string(code), "unknown-lib");
  text += "))";
  return text;
}

}  // namespace

std::string ssl_error(int code) {
  return error_text(static_cast<unsigned>(code), nullptr);
}

std::string ssl_error() {
  std::string text;
  const char* function = nullptr;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, &function, nullptr, nullptr)) {
    if (!text.empty()) text += " because of ";
    text += error_text(code, function);
    function = nullptr;
  }
  ERR_clear_error();
  return text.empty() ? std::string("unknown error") : text;
}

int add_x509v3_ext(x509_st* cert, int nid, const char* value, x509_st* issuer) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return 0;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return 1;
}

}  // namespace runtime::ssl

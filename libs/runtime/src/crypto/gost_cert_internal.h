// What the certificate and the request share: error raising, the subject parser, the key and
// UUID-extension helpers, signing through the GOST engine and the PEM and print forms.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/ssl/ssl_utils.h"
#include "runtime/text/lstr.h"
#include "ssl/ossl_ptr.h"

namespace runtime::security {
class gost_signature_t;
}

namespace runtime::security::cert_detail {

using cert_error = exceptions_namespace::gost_cert_exception;
using bug_error = exceptions_namespace::BUG_exception;

// Owners of OpenSSL objects.
using x509_ptr = ssl::ossl_ptr<X509, X509_free>;
using req_ptr = ssl::ossl_ptr<X509_REQ, X509_REQ_free>;
using pkey_ptr = ssl::ossl_ptr<EVP_PKEY, EVP_PKEY_free>;
using md_ctx_ptr = ssl::ossl_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using name_ptr = ssl::ossl_ptr<X509_NAME, X509_NAME_free>;
using ext_ptr = ssl::ossl_ptr<X509_EXTENSION, X509_EXTENSION_free>;
using bio_ptr = ssl::ossl_ptr<BIO, BIO_free_all>;
using octets_ptr = ssl::ossl_ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

void free_extensions(STACK_OF(X509_EXTENSION) * exts);
using exts_ptr = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

// gost_cert_exception "<what> because of <OpenSSL's error text>".
[[noreturn]] void fail(const char* what);

// The subject text parsed into a new name; an empty subject stands for "/CN=" and the machine's
// name, and gives null when that name is empty too.
X509_NAME* parse_subject(lstr_t subject);

// The key's OpenSSL key (gost_signature_t::make_evp_pkey), handed over to the caller.
EVP_PKEY* evp_key_of(const gost_signature_t& key);

// The UUID text as the extension's octets.
ASN1_OCTET_STRING* new_uuid_octets(const std::string& uuid);
// A new, not critical UUID extension holding the text.
X509_EXTENSION* new_uuid_extension(const std::string& uuid);

// The subject key identifier "hash" of a certificate or a request.
X509_EXTENSION* new_subject_key_id(X509* cert, X509_REQ* request);

// Checks that a public key is a GOST R 34.10-2001 key with the system's parameter sets;
// `null_text` is the message for a missing key.
void validate_key(EVP_PKEY* pkey, const char* null_text);

// A digest-sign context over the key with the engine's GOST R 34.11-94 digest; the caller frees
// it with EVP_MD_CTX_free.
EVP_MD_CTX* new_sign_context(EVP_PKEY* pkey);

// A read-only memory BIO over the text.
BIO* new_memory_reader(lstr_t text);
// The content of a memory BIO.
std::string memory_text(BIO* bio);
// A new memory BIO to write to.
BIO* new_memory_writer();

// OpenSSL's printed form of the object (Print: X509_print and the like); OpenSSL's error text
// when there is no object or it cannot be printed. Never throws.
template <class T, auto Print>
void dump_object(T* object, std::string& out) {
  out.clear();
  try {
    bio_ptr bio(new_memory_writer());
    if (object != nullptr && Print(bio.get(), object) == 1) {
      out = memory_text(bio.get());
      return;
    }
    if (object == nullptr) ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
    out = ssl::ssl_error();
  } catch (const std::exception& e) {
    out = e.what();
  }
}

// One PEM object of the text (Read: PEM_read_bio_X509 and the like); `failure` names the error.
template <class T, auto Read>
T* read_pem(lstr_t text, const char* failure) {
  bio_ptr bio(new_memory_reader(text));
  T* object = Read(bio.get(), nullptr, nullptr, nullptr);
  if (object == nullptr) fail(failure);
  return object;
}

// The PEM form of the object (Write: PEM_write_bio_X509 and the like); empty without an object.
template <class T, auto Write>
void write_pem(T* object, std::string& out, const char* failure) {
  out.clear();
  if (object == nullptr) return;
  bio_ptr bio(new_memory_writer());
  if (!Write(bio.get(), object)) fail(failure);
  out = memory_text(bio.get());
}

}  // namespace runtime::security::cert_detail

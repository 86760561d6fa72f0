// What the certificate and the request share: error raising, the subject parser, the key and
// UUID-extension helpers, signing through the GOST engine and the PEM and print forms.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/lstr.h"

namespace runtime::security {
class gost_signature_t;
}

namespace runtime::security::cert_detail {

using cert_error = exceptions_namespace::gost_cert_exception;
using bug_error = exceptions_namespace::BUG_exception;

// Owners of OpenSSL objects.
template <class T, void (*Free)(T*)>
struct free_with {
  void operator()(T* p) const { Free(p); }
};
using x509_ptr = std::unique_ptr<X509, free_with<X509, X509_free>>;
using req_ptr = std::unique_ptr<X509_REQ, free_with<X509_REQ, X509_REQ_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_with<EVP_PKEY, EVP_PKEY_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, free_with<EVP_MD_CTX, EVP_MD_CTX_free>>;
using name_ptr = std::unique_ptr<X509_NAME, free_with<X509_NAME, X509_NAME_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, free_with<X509_EXTENSION, X509_EXTENSION_free>>;
using bio_ptr = std::unique_ptr<BIO, free_with<BIO, BIO_free_all>>;

void free_extensions(STACK_OF(X509_EXTENSION) * exts);
using exts_ptr = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

// gost_cert_exception "<what> because of <OpenSSL's error text>".
[[noreturn]] void fail(const char* what);

// The subject text parsed into a new name; an empty subject stands for "/CN=" and the machine's
// name, and gives null when that name is empty too.
X509_NAME* parse_subject(lstr_t subject);

// The key's OpenSSL key (gost_signature_t::make_evp_pkey), handed over to the caller.
EVP_PKEY* evp_key_of(const gost_signature_t& key);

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

}  // namespace runtime::security::cert_detail

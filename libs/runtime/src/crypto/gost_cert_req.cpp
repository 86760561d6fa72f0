// EC_KEY is deprecated in OpenSSL 3.0 but is what the GOST keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "crypto/gost_cert_internal.h"
#include "runtime/crypto/gost_cert.h"
#include "runtime/fs/file_io.h"
#include "runtime/logging/log.h"
#include "runtime/logging/subsystem.h"
#include "runtime/security/gost_signature.h"

namespace runtime::security {

using namespace cert_detail;

namespace {


// X509_REQ_dup duplicates the public key with EVP_PKEY_dup, which OpenSSL 3 cannot do for a key
// of an engine's method: the copy is made from the request's encoding instead.
X509_REQ* dup_req(X509_REQ* req) {
  // i2d_X509_REQ allocates `der`. d2i advances `p`, which is why the start is kept separately for
  // OPENSSL_free. A size of 0 or less skips decoding and ends in fail.
  unsigned char* der = nullptr;
  const int size = i2d_X509_REQ(req, &der);
  const unsigned char* p = der;
  X509_REQ* copy = size > 0 ? d2i_X509_REQ(nullptr, &p, size) : nullptr;
  // `der` is freed whether or not decoding worked, and before fail throws.
  OPENSSL_free(der);
  if (copy == nullptr) fail("unable to dup X509_REQ");
  return copy;
}

// The message is written only when DEBUG3 is enabled for SS_GOST; is_logged returns the nonzero
// code to log with.
void debug3(const char* text) {
  if (const unsigned code = logging::is_logged(logging::SS_GOST, logging::msgclass::DEBUG3))
    logging::log(0, code, "%s", text);
}

}  // namespace

gost_cert_req_t::gost_cert_req_t(X509_req_st* request) {
  // Validation comes first, so an invalid request throws before anything is stored; a null request
  // leaves req_ null.
  validate_x509_req(request);
  if (request != nullptr) req_ = dup_req(request);
}

gost_cert_req_t::gost_cert_req_t(const gost_cert_req_t& other)
    : req_(other.req_ != nullptr ? dup_req(other.req_) : nullptr) {}

gost_cert_req_t::~gost_cert_req_t() { X509_REQ_free(req_); }

void gost_cert_req_t::clear() noexcept {
  X509_REQ_free(req_);
  req_ = nullptr;
}

void gost_cert_req_t::create(const gost_signature_t& key, lstr_t subject) {
  clear();
  pkey_ptr pkey(evp_key_of(key));
  req_ = X509_REQ_new();
  if (req_ == nullptr) fail("unable to create X509_REQ");
  if (!X509_REQ_set_version(req_, 2)) fail("unable to set X509_REQ version");
  if (!X509_REQ_set_pubkey(req_, pkey.get())) fail("unable to set X509_REQ public key");
  // parse_subject gives null when both the subject and the machine name are empty; the request
  // then keeps no subject name.
  if (name_ptr name{parse_subject(subject)}) {
    if (!X509_REQ_set_subject_name(req_, name.get())) fail("unable to set X509_REQ subject name");
  }
  exts_ptr exts(sk_X509_EXTENSION_new_null(), free_extensions);
  if (!exts) fail("unable to add X509 extension");
  // Adds the UUID extension first, then the subject key identifier. Each extension is released
  // from ext_ptr only after the push succeeds; if the push fails, ext_ptr frees it.
  for (const bool uuid : {true, false}) {
    // The identifier hashes req_'s public key, so the public key has to be set before this loop.
    ext_ptr ext(uuid ? new_uuid_extension(key.uuid) : new_subject_key_id(nullptr, req_));
    if (!sk_X509_EXTENSION_push(exts.get(), ext.get())) fail("unable to add X509 extension");
    ext.release();
  }
  // The extensions are added to the request as an attribute; exts_ptr still frees the stack and
  // its extensions on return.
  if (!X509_REQ_add_extensions(req_, exts.get())) fail("unable to add X509 extension");
  md_ctx_ptr ctx(new_sign_context(pkey.get()));
  // Signing comes last because the signature covers the version, key, subject and extensions set
  // before it.
  if (X509_REQ_sign_ctx(req_, ctx.get()) <= 0) fail("unable to sign X509_REQ");
}

void gost_cert_req_t::validate_x509_req(X509_req_st* request) {
  if (request == nullptr) return;
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(request);
  validate_key(pkey, "null pkey in X509_REQ");
  // The request is verified with its own public key. A result of 0 is a bad signature; a negative
  // one means it could not be checked.
  const int result = X509_REQ_verify(request, pkey);
  if (result != 1) {
    // The queue is cleared so the failed verification leaves no errors behind.
    ERR_clear_error();
    debug3(result == 0 ? "Signature check fails"
                       : "Signature could not be checked at all because it was invalid or some other error occurred");
    cert_error::raise("invalid signature of sertificate sign request");
  }
  debug3("Certificate sign request signed correct");
}

void gost_cert_req_t::dump(std::string& out) const { dump_object<X509_REQ, X509_REQ_print>(req_, out); }

void gost_cert_req_t::load_pem(lstr_t path) {
  std::string text;
  file_io_t::restore(path.to_string().c_str(), text, false);
  load_pem_buf(text);
}

void gost_cert_req_t::load_pem_buf(lstr_t text) {
  clear();
  // The request is kept in a holder until it validates, so a bad PEM leaves this object cleared
  // rather than holding it.
  req_ptr req(read_pem<X509_REQ, PEM_read_bio_X509_REQ>(text, "unable to load X509_REQ structure"));
  validate_x509_req(req.get());
  req_ = req.release();
}

void gost_cert_req_t::save_pem(lstr_t path) const {
  std::string text;
  save_pem_buf(text);
  file_io_t::save(path.to_string().c_str(), text, 0);
}

void gost_cert_req_t::save_pem_buf(std::string& out) const {
  write_pem<X509_REQ, PEM_write_bio_X509_REQ>(req_, out, "unable to write X509_REQ");
}

gost_cert_req_t::x509_req_holder_t gost_cert_req_t::x509_req() const {
  // The caller receives its own copy, made through the encoding, and req_ is left untouched.
  return x509_req_holder_t(req_ != nullptr ? dup_req(req_) : nullptr);
}

}  // namespace runtime::security

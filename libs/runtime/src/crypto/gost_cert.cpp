// EC_KEY is deprecated in OpenSSL 3.0 but is what the GOST keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "runtime/crypto/gost_cert.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <functional>

#include "crypto/gost_cert_internal.h"
#include "runtime/fs/file_io.h"
#include "runtime/security/gost_signature.h"

namespace runtime::security {

using namespace cert_detail;

namespace {

using bn_ptr = ssl::ossl_ptr<BIGNUM, BN_free>;
using time_ptr = ssl::ossl_ptr<ASN1_TIME, ASN1_TIME_free>;

// OpenSSL's certificate order. X509_cmp answers "equal" for two certificates of which one has
// no fingerprint (one that cannot be encoded, such as a certificate not yet signed): such a
// certificate equals only itself here, and is ordered by its address.
int compare(X509* a, X509* b) {
  // The pointer check settles identity without calling OpenSSL, and it covers a certificate that
  // cannot be encoded being compared with itself.
  if (a == b) return 0;
  const int result = X509_cmp(a, b);
  if (result != 0) return result;
  const bool fingerprints = ((X509_get_extension_flags(a) | X509_get_extension_flags(b)) & EXFLAG_NO_FINGERPRINT) == 0;
  if (fingerprints) return 0;
  return std::less<X509*>()(a, b) ? -1 : 1;
}

// A deep copy that raises through fail instead of returning null, so every holder owns its own
// X509.
X509* dup_x509(X509* x) {
  X509* copy = X509_dup(x);
  if (copy == nullptr) fail("unable to dup X509");
  return copy;
}

// A new serial: 64 random bits with the top bit set.
void set_new_serial(X509* x) {
  // The new number is written into the certificate's own serial integer in place.
  ASN1_INTEGER* serial = X509_get_serialNumber(x);
  if (serial == nullptr) fail("unable to get X509 serial");
  bn_ptr bn(BN_new());
  if (!bn || !BN_rand(bn.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) fail("unable to generate serial");
  if (BN_to_ASN1_INTEGER(bn.get(), serial) == nullptr) fail("unable to set X509 serial");
}

// Valid from now for the time gap: whole days plus the remaining seconds.
void set_validity(X509* x, timegap_t validity) {
  // notBefore becomes the current time, and notAfter is now plus the gap, taken as seconds. For
  // example, 90061 seconds is passed as 1 day and 3661 seconds.
  if (X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr) fail("unable to adjust X509 gmtime");
  const std::int64_t seconds = validity.get(0, 0);
  if (X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(seconds / 86400), static_cast<long>(seconds % 86400),
                       nullptr) == nullptr)
    fail("unable to adjust X509 time");
}

void set_issuer(X509* x, X509* ca) {
  if (!X509_set_issuer_name(x, X509_get_subject_name(ca))) fail("unable to set issuer name");
}

void remove_extensions(X509* x, int nid) {
  // Every copy of the extension is deleted. The search restarts from the beginning each time
  // because a deletion shifts the indexes, and each removed extension is freed.
  for (int at; (at = X509_get_ext_by_NID(x, nid, -1)) >= 0;) X509_EXTENSION_free(X509_delete_ext(x, at));
}

void add_extension(X509* x, int nid, const char* value, X509* issuer, const char* what) {
  if (!ssl::add_x509v3_ext(x, nid, value, issuer)) fail(what);
}

// The extensions of a certificate that `ca` issues and that is no CA itself.
void add_end_certificate_extensions(X509* x, X509* ca) {
  // The issuer's key identifier and name go into the AKID, which is why the CA certificate is
  // passed as the issuer context.
  add_extension(x, NID_basic_constraints, "critical,CA:FALSE", ca, "unable to set basic constraints x509v3 ext");
  add_extension(x, NID_key_usage, "critical,digitalSignature", ca, "unable to set key usage x509v3 ext");
  add_extension(x, NID_authority_key_identifier, "keyid,issuer", ca, "unable to set AKID x509v3 ext");
}

// Signs with the key through the engine's GOST R 34.11-94 digest.
void sign_with(X509* x, const gost_signature_t& key) {
  // The key is wrapped as an EVP key, and the context from new_sign_context carries the digest;
  // any result of zero or less fails.
  pkey_ptr pkey(evp_key_of(key));
  md_ctx_ptr ctx(new_sign_context(pkey.get()));
  if (X509_sign_ctx(x, ctx.get()) <= 0) fail("unable to sign X509");
}

void require_private(const gost_signature_t& key, bool misuse) {
  // Kind 1 is the kind the certificate constructor below gives a key taken from a certificate's
  // public point. Such a key is refused for signing, as a bug when misuse is set and as a
  // certificate error otherwise.
  if (key.kind() != 1) return;
  if (misuse) bug_error::raise("assertion failed: sign.is_pub()");
  cert_error::raise("assertion failed: sign.is_pub()");
}

X509* need(X509* x) {
  // Accessors that need a certificate raise a bug error when none is held, instead of passing null
  // to OpenSSL.
  if (x == nullptr) bug_error::raise("assertion failed: %s", "x509_");
  return x;
}

std::string oneline(X509_NAME* name, const char* get_failed, const char* text_failed) {
  if (name == nullptr) fail(get_failed);
  // With no buffer given, X509_NAME_oneline allocates the text, which is copied into a string and
  // freed.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (text == nullptr) fail(text_failed);
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

timestamp_t to_timestamp(const ASN1_TIME* t) {
  if (t == nullptr) return timestamp_t::infinite();
  // The epoch is built as an ASN1 time of 0, and the difference is taken in days and seconds. For
  // example, 1 day and 3600 seconds gives the epoch plus 90000 seconds; a null time maps to
  // infinite.
  time_ptr epoch(ASN1_TIME_set(nullptr, 0));
  if (!epoch) fail("unable to get null ASN1 time");
  int days = 0, seconds = 0;
  if (!ASN1_TIME_diff(&days, &seconds, epoch.get(), t)) fail("unable to diff ASN1 times");
  static const timestamp_t unix_epoch(std::string("19700101000000000"));
  return unix_epoch + timegap_t(static_cast<std::int64_t>(days) * 86400 + seconds, 0);
}

// The UUID extension of the certificate.
X509_EXTENSION* uuid_extension(X509* x) {
  // Only the first UUID extension is used, and a certificate without one raises.
  const int at = X509_get_ext_by_NID(x, NID_id_Cert_PKey_UUID, -1);
  if (at < 0) fail("unable to find UUID X509 extension");
  X509_EXTENSION* ext = X509_get_ext(x, at);
  if (ext == nullptr) fail("unable to get UUID X509 extension");
  return ext;
}

}  // namespace

// The argument is checked first and then duplicated, so the caller keeps ownership of it; a null
// argument leaves the object empty.
gost_certificate_t::gost_certificate_t(x509_st* x509) {
  validate_x509(x509);
  if (x509 != nullptr) x509_ = dup_x509(x509);
}

gost_certificate_t::gost_certificate_t(const gost_certificate_t& other)
    : x509_(other.x509_ != nullptr ? dup_x509(other.x509_) : nullptr) {}

gost_certificate_t::~gost_certificate_t() { X509_free(x509_); }

void gost_certificate_t::clear() noexcept {
  X509_free(x509_);
  x509_ = nullptr;
}

// Two empty certificates, or two sharing one X509, are equal; an empty one never equals a
// non-empty one.
bool gost_certificate_t::operator==(const gost_certificate_t& other) const {
  if (x509_ == other.x509_) return true;
  if (x509_ == nullptr || other.x509_ == nullptr) return false;
  return compare(x509_, other.x509_) == 0;
}

// An empty certificate orders before any non-empty one, and no certificate orders before itself.
bool gost_certificate_t::operator<(const gost_certificate_t& other) const {
  if (x509_ == other.x509_ || other.x509_ == nullptr) return false;
  if (x509_ == nullptr) return true;
  return compare(x509_, other.x509_) < 0;
}

// Builds an unsigned certificate (version value 2 is X.509 v3) with the key, a random serial, the
// subject if one parses, a UUID extension and a subject key identifier. The old certificate is
// cleared first, and on a failure x frees the partial one, so the object stays empty.
void gost_certificate_t::create(const gost_signature_t& key, lstr_t subject) {
  clear();
  pkey_ptr pkey(evp_key_of(key));
  x509_ptr x(X509_new());
  if (!x) fail("unable to create X509");
  if (!X509_set_version(x.get(), 2)) fail("unable to set X509 version");
  if (!X509_set_pubkey(x.get(), pkey.get())) fail("unable to set X509 public key");
  set_new_serial(x.get());
  // A subject that parses to null leaves the subject name unset.
  if (name_ptr name{parse_subject(subject)}) {
    if (!X509_set_subject_name(x.get(), name.get())) fail("unable to set X509 subject name");
  }
  ext_ptr uuid(new_uuid_extension(key.uuid));
  if (!X509_add_ext(x.get(), uuid.get(), -1)) fail("unable to add X509 extension");
  ext_ptr skid(new_subject_key_id(x.get(), nullptr));
  if (!X509_add_ext(x.get(), skid.get(), -1)) fail("unable to add X509 extension");
  // Ownership moves to the object only after every step has succeeded.
  x509_ = x.release();
}

// Sets validity and issuer, replaces the three usage extensions so that signing again does not
// stack copies, and then signs over the result.
void gost_certificate_t::sign(const gost_certificate_t& ca, const gost_signature_t& key, timegap_t validity) {
  if (x509_ == nullptr || ca.x509_ == nullptr) bug_error::raise("unable to sign nothing");
  require_private(key, true);
  set_validity(x509_, validity);
  set_issuer(x509_, ca.x509_);
  for (int nid : {NID_key_usage, NID_basic_constraints, NID_authority_key_identifier}) remove_extensions(x509_, nid);
  // compare answers equal when ca holds the same X509 as this object, as when a certificate signs
  // itself; that case gets CA rights and certificate-signing usage.
  const bool self_signed = compare(ca.x509_, x509_) == 0;
  if (self_signed) {
    add_extension(x509_, NID_basic_constraints, "critical,CA:TRUE", ca.x509_, "unable to set basic constraints x509v3 ext");
    add_extension(x509_, NID_key_usage, "critical,cRLSign,keyCertSign", ca.x509_, "unable to set key usage x509v3 ext");
    add_extension(x509_, NID_authority_key_identifier, "keyid,issuer", ca.x509_, "unable to set AKID x509v3 ext");
  } else {
    add_end_certificate_extensions(x509_, ca.x509_);
  }
  sign_with(x509_, key);
}

// Issues a new end certificate from a request under `ca`. The current certificate is cleared
// first, so a failure leaves the object empty.
void gost_certificate_t::sign_request(const gost_cert_req_t& request, const gost_certificate_t& ca,
                                      const gost_signature_t& key, timegap_t validity) {
  if (request.req_ == nullptr || ca.x509_ == nullptr) bug_error::raise("unable to sign nothing");
  clear();
  X509_REQ* req = request.req_;
  x509_ptr x(X509_new());
  if (!x) fail("unable to create X509");
  if (!X509_set_version(x.get(), 2)) fail("unable to set X509 version");
  set_new_serial(x.get());
  if (!X509_set_subject_name(x.get(), X509_REQ_get_subject_name(req))) fail("unable to set X509 subject name");
  set_issuer(x.get(), ca.x509_);
  // The request keeps ownership of its key; X509_set_pubkey takes its own reference.
  if (!X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(req))) fail("unable to set X509 public key");
  set_validity(x.get(), validity);
  // Of the request's extensions only the key's UUID is taken over (the last one listed, made
  // anew and not critical); the key identifier is computed from the key itself, so that a
  // requester gets neither CA rights, usages, other names nor an identifier of its choice.
  exts_ptr exts(X509_REQ_get_extensions(req), free_extensions);
  // Walks from the last extension backwards and stops at the first UUID it finds; when the request
  // has no extensions, the loop starts at -1 and does nothing.
  for (int at = exts ? sk_X509_EXTENSION_num(exts.get()) - 1 : -1; at >= 0; --at) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), at);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_id_Cert_PKey_UUID) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // Criticality 0 makes the copy non-critical, whatever the request marked.
    ext_ptr uuid(X509_EXTENSION_create_by_NID(nullptr, NID_id_Cert_PKey_UUID, 0, const_cast<ASN1_OCTET_STRING*>(data)));
    if (!uuid || !X509_add_ext(x.get(), uuid.get(), -1)) fail("unable to add X509 extension from request");
    break;
  }
  // The key identifier is computed from the public key now in the certificate, not from the
  // request.
  ext_ptr skid(new_subject_key_id(x.get(), nullptr));
  if (!X509_add_ext(x.get(), skid.get(), -1)) fail("unable to add X509 extension from request");
  add_end_certificate_extensions(x.get(), ca.x509_);
  sign_with(x.get(), key);
  x509_ = x.release();
}

// Allowed only when the issuer name equals the subject name. It replaces the public key and the
// UUID data, recomputes both key identifiers, and re-signs with the new key.
void gost_certificate_t::change_pkey(const gost_signature_t& key) {
  if (x509_ == nullptr) bug_error::raise("unable to sign nothing");
  require_private(key, false);
  if (X509_NAME_cmp(X509_get_issuer_name(x509_), X509_get_subject_name(x509_)) != 0)
    bug_error::raise("unable to change pkey for non-self signed");
  pkey_ptr pkey(evp_key_of(key));
  if (!X509_set_pubkey(x509_, pkey.get())) fail("unable to set X509 public key");
  octets_ptr data(new_uuid_octets(key.uuid));
  if (X509_EXTENSION_set_data(uuid_extension(x509_), data.get()) != 1) fail("unable to set UUID X509 extension data");
  // Both identifiers are removed before being added, so each appears once after the change.
  remove_extensions(x509_, NID_subject_key_identifier);
  remove_extensions(x509_, NID_authority_key_identifier);
  add_extension(x509_, NID_subject_key_identifier, "hash", nullptr, "unable to set SKID x509v3 ext");
  // With the certificate as its own issuer, the AKID takes the SKID that was just computed.
  add_extension(x509_, NID_authority_key_identifier, "keyid,issuer", x509_, "unable to set AKID x509v3 ext");
  sign_with(x509_, key);
}

bool gost_certificate_t::cmp_pub_key(const gost_signature_t& key) const {
  // The UUIDs are compared first, and a mismatch returns false without touching either key.
  if (uuid() != key.uuid) return false;
  EVP_PKEY* mine = x509_ != nullptr ? X509_get0_pubkey(x509_) : nullptr;
  if (mine == nullptr) fail("null pkey in X509");
  pkey_ptr theirs(evp_key_of(key));
  // EVP_PKEY_eq answers 1 for equal and 0 for different, -1 for different key types and -2 when
  // the comparison is unsupported; the last two raise.
  switch (EVP_PKEY_eq(mine, theirs.get())) {
    case 1:
      return true;
    case -1:
      cert_error::raise("unable to compare pub keys because of %s", "key types are different");
    case -2:
      cert_error::raise("unable to compare pub keys because of %s", "operation is not supported");
    default:
      return false;
  }
}

// Checks this certificate's signature against the CA's public key after validating the CA. It
// returns false for a mismatch and raises on an error.
bool gost_certificate_t::verify_with_ca(const gost_certificate_t& ca) const {
  if (x509_ == nullptr) cert_error::raise("no certificate to check");
  if (ca.x509_ == nullptr) cert_error::raise("no CA certificate");
  validate_x509(ca.x509_);
  EVP_PKEY* pkey = X509_get0_pubkey(ca.x509_);
  if (pkey == nullptr) fail("null pkey in X509");
  const int result = X509_verify(x509_, pkey);
  if (result < 0) fail("signature validation failed");
  ERR_clear_error();  // a signature that does not match leaves its reason queued
  return result == 1;
}

// A null certificate passes; otherwise it must carry a public key that validate_key accepts.
void gost_certificate_t::validate_x509(x509_st* x509) {
  if (x509 == nullptr) return;
  validate_key(X509_get0_pubkey(x509), "null pkey in X509");
}

// Returns the raw octets of the UUID extension, not a text form, and an empty string when no
// certificate is held.
std::string gost_certificate_t::uuid() const {
  if (x509_ == nullptr) return std::string();
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(uuid_extension(x509_));
  if (data == nullptr) fail("unable to get UUID from X509 extension");
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

std::string gost_certificate_t::subject_name() const {
  return oneline(X509_get_subject_name(need(x509_)), "unable to get X509 subject",
                 "unable to get X509 subject oneline");
}

std::string gost_certificate_t::issuer_name() const {
  return oneline(X509_get_issuer_name(need(x509_)), "unable to get X509 issuer", "unable to get X509 issuer oneline");
}

// The serial is converted through a bignum, so numbers longer than a machine word still print in
// full in decimal.
std::string gost_certificate_t::serial_number() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(need(x509_));
  if (serial == nullptr) fail("unable to get X509 serial");
  bn_ptr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) fail("unable to get X509 serial bignum");
  char* text = BN_bn2dec(bn.get());
  if (text == nullptr) fail("unable to get X509 serial dec");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

timestamp_t gost_certificate_t::not_before() const { return to_timestamp(X509_get0_notBefore(need(x509_))); }

timestamp_t gost_certificate_t::not_after() const { return to_timestamp(X509_get0_notAfter(need(x509_))); }

void gost_certificate_t::dump(std::string& out) const { dump_object<X509, X509_print>(x509_, out); }

// Reads the whole file and parses it with load_pem_buf, which replaces the current certificate.
void gost_certificate_t::load_pem(lstr_t path) {
  std::string text;
  file_io_t::restore(path.to_string().c_str(), text, false);
  load_pem_buf(text);
}

// Cleared first, so a buffer that fails to parse or validate leaves the object empty.
void gost_certificate_t::load_pem_buf(lstr_t text) {
  clear();
  x509_ptr x(read_pem<X509, PEM_read_bio_X509>(text, "unable to load X509 structure"));
  validate_x509(x.get());
  x509_ = x.release();
}

// Serialized into memory first, then written to the file in one save.
void gost_certificate_t::save_pem(lstr_t path) const {
  std::string text;
  save_pem_buf(text);
  file_io_t::save(path.to_string().c_str(), text, 0);
}

void gost_certificate_t::save_pem_buf(std::string& out) const {
  write_pem<X509, PEM_write_bio_X509>(x509_, out, "unable to write X509");
}

// The holder receives a duplicate that it owns, or is empty when no certificate is held.
gost_certificate_t::x509_holder_t gost_certificate_t::x509() const {
  return x509_holder_t(x509_ != nullptr ? dup_x509(x509_) : nullptr);
}

// The key of a certificate: a copy of its EC key, the point's coordinates and its UUID.
// The delegated constructor has finished, so the destructor frees the EC key on a failure.
gost_signature_t::gost_signature_t(const gost_certificate_t& certificate) : gost_signature_t() {
  using key_error = exceptions_namespace::gost_key_exception;
  EVP_PKEY* pkey = certificate.x509_ != nullptr ? X509_get0_pubkey(certificate.x509_) : nullptr;
  // Only a GOST R 34.10-2001 key is taken; any other key type, or no certificate, leaves ec null.
  const auto* ec = pkey != nullptr && EVP_PKEY_get_base_id(pkey) == NID_id_GostR3410_2001
                       ? static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey))
                       : nullptr;
  if (ec == nullptr) key_error::raise("unable to take the key of a certificate that holds no GOST key");
  // The EC key is duplicated, so the signature object owns a copy that lives on after the
  // certificate is gone.
  key_ = EC_KEY_dup(ec);
  if (key_ == nullptr) key_error::raise("unable to create EC key instance because of %s", ssl::ssl_error().c_str());
  read_public_point();
  // Kind 1 marks a key that holds only the public part; require_private refuses it for signing.
  kind_ = 1;
  uuid = certificate.uuid();
}

}  // namespace runtime::security

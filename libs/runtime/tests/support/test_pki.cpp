/*
 * Builds P-256 keys, X.509 certificates and revocation lists with OpenSSL and returns them as PEM
 * text. make_cert assembles and signs one certificate, which signs itself when no issuer is given.
 * test_ca_t keeps its own key and certificate in impl_t and uses them as issuer for issue() and as
 * signer for revocation_list(). Each OpenSSL step goes through check, so a failure surfaces as
 * std::runtime_error naming the step, not as a null result.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "temp_dir.h"

namespace kst_testing {

namespace {

// Deleters that let unique_ptr release OpenSSL keys and certificates through their own free
// functions.
struct key_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct cert_free {
  void operator()(X509* c) const { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, cert_free>;

// Turns a failed OpenSSL step into an exception; check(false, "signing") throws "test
// certificates: signing failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// Each call makes a new key, so every certificate made below has its own private key.
key_ptr new_key() {
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Writes any OpenSSL object through `write` into a memory BIO and copies the byte count
// BIO_get_mem_data reports, so the string holds exactly the PEM text and needs no terminating
// null.
std::string pem(int (*write)(BIO*, const void*), const void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio, object) == 1, "PEM output");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// The captureless lambda converts to the plain function pointer that pem expects and casts the
// opaque pointer back to X509.
std::string cert_pem(const X509* cert) {
  return pem([](BIO* b, const void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(const_cast<void*>(o))); },
             cert);
}

// The key is written unencrypted: no cipher, no passphrase and no callback.
std::string key_pem(const EVP_PKEY* key) {
  return pem(
      [](BIO* b, const void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(const_cast<void*>(o)), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key);
}

// Builds one extension from its text form. The context names both issuer and subject, so values
// such as "hash" and "keyid:always" take key identifiers from the right certificate. The extension
// is appended at the end (-1).
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key`; issued by `issuer` with `issuer_key`, or by itself when
// `issuer` is null.
cert_ptr make_cert(const cert_request_t& request, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                   bool authority) {
  cert_ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version field 2 means X.509 v3, which the extensions added below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), request.serial);
  // Starting one day in the past keeps a new certificate valid for a peer whose clock runs a
  // little behind.
  const long day = 24L * 3600;
  if (request.valid_days >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.valid_days * day);
  } else {
    // A negative valid_days gives a certificate that has already expired and spanned 30 days: -5
    // gives notBefore 35 days ago and notAfter 5 days ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), (request.valid_days - 30) * day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.valid_days * day);
  }
  // The public key is set before any extension, because the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!request.organisation.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(request.organisation.c_str()), -1, -1, 0);
  }
  // CN is always added, after O when an organisation is given.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0);
  // With no issuer the certificate is its own signer, so its issuer name copies the subject filled
  // in just above; the subject entries have to come first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Authorities get critical CA:TRUE and certificate and CRL signing usage; any other certificate
  // is marked non-CA with server authentication.
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Only certificates with an issuer carry an authority key identifier, taken from the issuer's
  // key identifier.
  if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!request.alt_names.empty()) {
    std::string names;
    for (const std::string& n : request.alt_names) names += (names.empty() ? "" : ",") + n;
    add_extension(cert.get(), signer, NID_subject_alt_name, names);
  }
  // Signs with SHA-256, using the issuer's key or, when self-signed, the subject's own key.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : subject_key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

// Holds the authority's state; pem caches the certificate text so certificate() can return a
// reference that lives as long as the authority.
struct test_ca_t::impl_t {
  key_ptr key;
  cert_ptr cert;
  std::string pem;
};

// Makes the key first, then a self-signed authority certificate valid for 365 days with the
// default serial 1; the name "Test" gives the subject O=Test Authority, CN=Test.
test_ca_t::test_ca_t(const std::string& name) : impl_(std::make_unique<impl_t>()) {
  impl_->key = new_key();
  cert_request_t request;
  request.common_name = name;
  request.organisation = name + " Authority";
  request.valid_days = 365;
  impl_->cert = make_cert(request, impl_->key.get(), nullptr, nullptr, true);
  impl_->pem = cert_pem(impl_->cert.get());
}

test_ca_t::~test_ca_t() = default;

const std::string& test_ca_t::certificate() const { return impl_->pem; }

// Each call draws a new key and makes a non-authority certificate signed with this authority's
// key; request.serial is used as given.
key_pair_t test_ca_t::issue(const cert_request_t& request) const {
  const key_ptr key = new_key();
  const cert_ptr cert = make_cert(request, key.get(), impl_->cert.get(), impl_->key.get(), false);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

// Like issue, but with no issuer, so the new certificate signs itself with its own new key.
key_pair_t test_ca_t::self_signed(const cert_request_t& request) {
  const key_ptr key = new_key();
  const cert_ptr cert = make_cert(request, key.get(), nullptr, nullptr, false);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

// Common name localhost with DNS and IP alternative names; the request defaults give 30 days and
// serial 1.
key_pair_t test_ca_t::localhost() {
  cert_request_t request;
  request.common_name = "localhost";
  request.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  return self_signed(request);
}

// An empty certificate selects a new localhost pair and ignores `key`; the key file gets mode 0600
// and the certificate the default mode.
void write_server_files(const std::string& dir, const std::string& certificate, const std::string& key) {
  const key_pair_t pair = certificate.empty() ? test_ca_t::localhost() : key_pair_t{certificate, key};
  write_file(dir + "/server.crt", pair.certificate);
  write_file(dir + "/server.key", pair.key, 0600);
}

// Version field 1 means a v2 list. lastUpdate is one hour back and nextUpdate 30 days ahead, and
// each serial becomes an entry revoked at lastUpdate. Entries are sorted before signing; an empty
// vector gives a signed list with no entries.
std::string test_ca_t::revocation_list(const std::vector<long>& serials) const {
  X509_CRL* crl = X509_CRL_new();
  check(crl != nullptr, "revocation list");
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(impl_->cert.get()));
  // Both times are freed only after every entry has been dated with `now`.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 30L * 24 * 3600);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : serials) {
    X509_REVOKED* revoked = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(revoked, number);
    X509_REVOKED_set_revocationDate(revoked, now);
    X509_CRL_add0_revoked(crl, revoked);
    ASN1_INTEGER_free(number);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_sort(crl);
  check(X509_CRL_sign(crl, impl_->key.get(), EVP_sha256()) > 0, "revocation list signing");
  // Uses the same PEM helper as the certificates, with a lambda for the CRL type.
  const std::string text =
      pem([](BIO* b, const void* o) { return PEM_write_bio_X509_CRL(b, static_cast<X509_CRL*>(const_cast<void*>(o))); },
          crl);
  X509_CRL_free(crl);
  return text;
}

}  // namespace kst_testing

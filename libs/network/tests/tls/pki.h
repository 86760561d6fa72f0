// Certificates for the TLS tests: certification authorities with GOST R 34.10-2001 keys, as
// the system's trusted lists hold them, and server certificates with P-256 keys that they
// issue (signed with GOST R 34.11-94 through the process's GOST engine), written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/crypto/gost_cert.h"
#include "runtime/gost/engine.h"
#include "runtime/security/gost_signature.h"
#include "runtime/ssl/ssl_utils.h"
#include "runtime/time/timegap.h"
#include "temp_dir.h"

namespace kst_tls_testing {

class test_ca {
 public:
  explicit test_ca(const char* name) : certificate(std::make_shared<runtime::security::gost_certificate_t>()) {
    key.create_key();
    certificate->create(key, std::string("/CN=") + name);
    certificate->sign(*certificate, key, runtime::timegap_t(30, 3));
  }

  runtime::security::gost_signature_t key;
  runtime::security::sh_gost_certificate_t certificate;
};

struct server_files {
  std::string certificate;
  std::string key;
};

// A server certificate for `host` issued by `ca`, valid from `from` to `to` seconds from now,
// and its key, written to `<stem>.pem` and `<stem>.key`.
inline server_files make_server(const test_ca& ca, const std::string& stem, long from, long to,
                                const char* host = "localhost") {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  const auto issuer = ca.certificate->x509();
  const auto ca_key = ca.key.make_evp_pkey();
  X509_NAME* subject = X509_get_subject_name(x.get());
  bool ok = key && x && X509_set_version(x.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), from + to + 1000) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get())) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), from) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), to) != nullptr && X509_set_pubkey(x.get(), key.get()) == 1 &&
            runtime::ssl::add_x509v3_ext(x.get(), NID_basic_constraints, "critical,CA:FALSE", issuer.get()) == 1 &&
            runtime::ssl::add_x509v3_ext(x.get(), NID_subject_alt_name, (std::string("DNS:") + host).c_str(),
                                         issuer.get()) == 1;
  runtime::gost::engine_t& engine = runtime::gost::engine_t::instance();
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> signing(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ok = ok && signing && EVP_DigestSignInit(signing.get(), nullptr, engine.md(), engine.engine(), ca_key.get()) == 1 &&
       X509_sign_ctx(x.get(), signing.get()) > 0;
  server_files files{stem + ".pem", stem + ".key"};
  const std::unique_ptr<BIO, decltype(&BIO_free)> cert_out(BIO_new_file(files.certificate.c_str(), "w"), BIO_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new_file(files.key.c_str(), "w"), BIO_free);
  ok = ok && cert_out && key_out && PEM_write_bio_X509(cert_out.get(), x.get()) == 1 &&
       PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) throw std::runtime_error("unable to make a server certificate: " + runtime::ssl::ssl_error());
  return files;
}

// The certificates and keys every TLS test uses, made once per process: a CA with a server it
// issued ("good"), the same server's certificate after its validity ("expired"), and a second
// CA that issued nothing here ("unrelated").
struct test_pki {
  test_pki()
      : good(make_server(ca, dir / "good", -3600, 86400)), expired(make_server(ca, dir / "expired", -172800, -86400)) {}

  static const test_pki& instance() {
    static const test_pki pki;
    return pki;
  }

  kst_testing::temp_dir_t dir{"kst-tls-pki"};
  test_ca ca{"Kestrel Test CA"};
  test_ca unrelated{"Unrelated Test CA"};
  server_files good;
  server_files expired;
};

}  // namespace kst_tls_testing

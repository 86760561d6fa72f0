// A self-signed P-256 server certificate and its key as PEM files in a private directory, for
// the programs beside the tests (fuzz target, benchmark) that need a server context of their
// own.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kst_tls_testing {

// Owns a temporary directory holding cert.pem and key.pem; copying is deleted so only one
// destructor removes them.
class self_signed_files {
 public:
  self_signed_files() {
    // mkdtemp overwrites the trailing XXXXXX in place, so pattern becomes the directory's real
    // name; TMPDIR, when set, replaces /tmp.
    std::string pattern = std::string(::getenv("TMPDIR") != nullptr ? ::getenv("TMPDIR") : "/tmp") + "/kst-tls.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // The certificate is valid from now for 86400 seconds, its issuer equals its subject, and it
    // is signed by its own key with SHA-256. The first failing step makes ok false, and && skips
    // the steps after it.
    bool ok = key && x && X509_set_version(x.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1 &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400) != nullptr &&
              X509_set_pubkey(x.get(), key.get()) == 1 && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
    // Both BIOs are freed at the end of the constructor, which closes the files.
    const std::unique_ptr<BIO, decltype(&BIO_free)> cert_out(BIO_new_file(certificate().c_str(), "w"), BIO_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new_file(key_file().c_str(), "w"), BIO_free);
    ok = ok && cert_out && key_out && PEM_write_bio_X509(cert_out.get(), x.get()) == 1 &&
         PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) throw std::runtime_error("unable to make a self-signed certificate");
  }
  // The files go before the directory, since rmdir fails on a directory that is not empty.
  ~self_signed_files() {
    ::unlink(certificate().c_str());
    ::unlink(key_file().c_str());
    ::rmdir(dir_.c_str());
  }
  self_signed_files(const self_signed_files&) = delete;
  self_signed_files& operator=(const self_signed_files&) = delete;

  // Paths are rebuilt from dir_ on each call; dir_ is the only state.
  std::string certificate() const { return dir_ + "/cert.pem"; }
  std::string key_file() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

}  // namespace kst_tls_testing

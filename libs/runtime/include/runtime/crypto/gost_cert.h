// X.509 certificates and certificate requests whose key is a GOST R 34.10-2001 key of the
// system (gost_signature_t), made, signed and checked through the process's GOST engine.
//
// A certificate names the UUID of its key in the private extension
// "id-Cert-Ext-Kestrel-Private-Key-UUID" (1.3.6.1.4.1.64999.3.1.2, not critical): the 36
// characters of the key's UUID stored directly as the extension's octets. Every certificate or
// request taken from outside (OpenSSL objects, PEM text) is validated: its key must be a
// GOST R 34.10-2001 key with the system's parameter set, and a request must carry a valid
// self-signature.
//
// Subject texts are "/type=value/type=value...": a backslash takes the next character
// literally, types are OpenSSL object names (unknown types and empty values are skipped), and
// each element becomes a relative distinguished name of its own.
//
// Failures raise gost_cert_exception, except misuse (signing nothing, a certificate without a
// key where one is needed), which raises BUG_exception. An object is used by one thread at a
// time, or read-only by several.
#pragma once

#include <memory>
#include <string>

#include "runtime/ssl/ssl_utils.h"
#include "runtime/text/lstr.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"
#include "runtime/utils/moveable_res.h"

namespace runtime::security {

class gost_signature_t;
class gost_cert_req_t;

// The object number of the private-key UUID extension, registered at load.
extern int NID_id_Cert_PKey_UUID;

class gost_certificate_t {
 public:
  using x509_holder_t = utils::moveable_res_t<x509_st*, void, 0, void (*)(x509_st*), &ssl::X509_free_wrap>;

  gost_certificate_t() noexcept = default;
  // Validates the certificate and holds a duplicate; null gives an empty object.
  explicit gost_certificate_t(x509_st* x509);
  gost_certificate_t(const gost_certificate_t& other);
  gost_certificate_t& operator=(const gost_certificate_t&) = delete;
  ~gost_certificate_t();

  void clear() noexcept;

  // The same certificate, or equal by OpenSSL's comparison; two empty objects are equal.
  bool operator==(const gost_certificate_t& other) const;
  // Empty objects first, then OpenSSL's certificate order.
  bool operator<(const gost_certificate_t& other) const;

  // A new unsigned X.509 v3 certificate for the key: a random 64-bit serial, the subject (an
  // empty one is "/CN=" and the machine's name), the UUID extension and a subject key
  // identifier. The object holds it only when every step succeeded.
  void create(const gost_signature_t& key, lstr_t subject);
  // Signs the held certificate as issued by `ca` with `key` (the CA's private key), valid from
  // now for `validity`. Signed by itself it becomes a CA certificate (CA:TRUE, cRLSign and
  // keyCertSign); otherwise an end certificate (CA:FALSE, digitalSignature).
  void sign(const gost_certificate_t& ca, const gost_signature_t& key, timegap_t validity);
  // Makes an end certificate for a validated request, issued by `ca` and signed with `key`.
  // Of the request only the subject, the public key and the key's UUID are taken: the subject
  // key identifier is made from the key, and everything else the request asks for (CA rights,
  // usages, other names) is left out.
  void sign_request(const gost_cert_req_t& request, const gost_certificate_t& ca, const gost_signature_t& key,
                    timegap_t validity);
  // Puts `key` into a self-signed certificate (new UUID, new key identifiers) and signs it with
  // that key.
  void change_pkey(const gost_signature_t& key);

  // Whether the certificate holds `key`'s public key under `key`'s UUID.
  bool cmp_pub_key(const gost_signature_t& key) const;
  // Whether `ca`'s public key verifies this certificate's signature. This is a signature check
  // only: neither names, validity periods, CA rights nor key usages are looked at.
  bool verify_with_ca(const gost_certificate_t& ca) const;

  // The validation of certificates taken from outside; a null pointer passes.
  static void validate_x509(x509_st* x509);

  // The UUID extension's text; empty for an empty object.
  std::string uuid() const;
  // OpenSSL's one-line form: "/type=value" for each element.
  std::string subject_name() const;
  std::string issuer_name() const;
  // In decimal.
  std::string serial_number() const;
  // The largest timestamp when the certificate has no such time.
  timestamp_t not_before() const;
  timestamp_t not_after() const;

  // OpenSSL's printed form; the OpenSSL error text when it cannot be printed. Never throws.
  void dump(std::string& out) const;

  void load_pem(lstr_t path);
  // Reads one PEM certificate; the held one is dropped first, so a failed load leaves the
  // object empty.
  void load_pem_buf(lstr_t text);
  void save_pem(lstr_t path) const;
  // Empty for an empty object.
  void save_pem_buf(std::string& out) const;

  // A duplicate of the certificate; empty for an empty object.
  x509_holder_t x509() const;

 private:
  friend class gost_signature_t;  // its constructor from a certificate takes the key

  x509_st* x509_ = nullptr;
};

class gost_cert_req_t {
 public:
  using x509_req_holder_t =
      utils::moveable_res_t<X509_req_st*, void, 0, void (*)(X509_req_st*), &ssl::X509_REQ_free_wrap>;

  gost_cert_req_t() noexcept = default;
  // Validates the request (its self-signature included) and holds a duplicate; null gives an
  // empty object.
  explicit gost_cert_req_t(X509_req_st* request);
  gost_cert_req_t(const gost_cert_req_t& other);
  gost_cert_req_t& operator=(const gost_cert_req_t&) = delete;
  ~gost_cert_req_t();

  void clear() noexcept;

  // A new request for the key (version number 2), with the subject, the UUID extension and a
  // subject key identifier, signed with the key.
  void create(const gost_signature_t& key, lstr_t subject);

  static void validate_x509_req(X509_req_st* request);

  void dump(std::string& out) const;
  void load_pem(lstr_t path);
  void load_pem_buf(lstr_t text);
  void save_pem(lstr_t path) const;
  void save_pem_buf(std::string& out) const;

  x509_req_holder_t x509_req() const;

 private:
  friend class gost_certificate_t;

  X509_req_st* req_ = nullptr;
};

using sh_gost_certificate_t = std::shared_ptr<gost_certificate_t>;

}  // namespace runtime::security

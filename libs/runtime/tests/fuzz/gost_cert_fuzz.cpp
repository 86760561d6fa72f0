// GOST certificates and certificate requests from outside: the first byte chooses the kind
// (bit 0: request) and the form (bit 1: DER, else PEM). Whatever the reader takes has passed
// its validation; it is then read in every way, its key taken and compared, and it is written
// as PEM and read back the same. A refusal is gost_cert_exception (gost_key_exception when a
// certificate holds no usable key).
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "runtime/crypto/gost_cert.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/security/gost_signature.h"

namespace {

using runtime::security::gost_cert_req_t;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void read_certificate(const gost_certificate_t& certificate) {
  std::string text;
  certificate.uuid();
  certificate.subject_name();
  certificate.issuer_name();
  certificate.serial_number();
  certificate.not_before();
  certificate.not_after();
  certificate.dump(text);
  certificate.verify_with_ca(certificate);
  const gost_signature_t key(certificate);
  check(certificate.cmp_pub_key(key));

  std::string pem;
  certificate.save_pem_buf(pem);
  gost_certificate_t again;
  again.load_pem_buf(runtime::lstr_t(pem));
  check(again == certificate && again.uuid() == certificate.uuid());
}

void read_request(const gost_cert_req_t& request) {
  std::string text;
  request.dump(text);
  std::string pem;
  request.save_pem_buf(pem);
  gost_cert_req_t again;
  again.load_pem_buf(runtime::lstr_t(pem));
  std::string pem_again;
  again.save_pem_buf(pem_again);
  check(pem_again == pem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool request = (data[0] & 1) != 0;
  const bool der = (data[0] & 2) != 0;
  const unsigned char* in = data + 1;
  const long length = static_cast<long>(size - 1);
  try {
    if (request && der) {
      const std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> parsed(d2i_X509_REQ(nullptr, &in, length), X509_REQ_free);
      if (parsed) read_request(gost_cert_req_t(parsed.get()));
    } else if (request) {
      gost_cert_req_t taken;
      taken.load_pem_buf(kst_fuzz::view(in, static_cast<std::size_t>(length)));
      read_request(taken);
    } else if (der) {
      const std::unique_ptr<X509, void (*)(X509*)> parsed(d2i_X509(nullptr, &in, length), X509_free);
      if (parsed) read_certificate(gost_certificate_t(parsed.get()));
    } else {
      gost_certificate_t taken;
      taken.load_pem_buf(kst_fuzz::view(in, static_cast<std::size_t>(length)));
      read_certificate(taken);
    }
  } catch (const exceptions_namespace::gost_cert_exception::shell&) {
  } catch (const exceptions_namespace::gost_key_exception::shell&) {
  }
  return 0;
}

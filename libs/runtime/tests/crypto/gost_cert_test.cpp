// GOST certificates and requests: made here, read by the openssl program, their signatures
// checked by the OpenSSL GOST engine; a request cannot ask for more than an end certificate.
#include "crypto/crypto_fixtures.h"
#include "logging/fixture.h"
#include "runtime/crypto/gost_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/gost/engine.h"
#include "runtime/process/locations.h"

using namespace crypto_test;
using namespace gost_test;
using runtime::security::gost_cert_req_t;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;
using runtime::security::sh_gost_signature_t;

namespace {

// The validity gap used for every certificate here. Tests compare only its get(0, 0) value,
// against not_after minus not_before.
const runtime::timegap_t k_ten_days(10, 3);

// Test fixture with one CA key and certificate shared by all tests of the suite. They are created
// in SetUpTestSuite, freed in TearDownTestSuite, and only read by the tests.
struct GostCert : ::testing::Test {
  static void SetUpTestSuite() {
    ca_key = new_key();
    ca = new gost_certificate_t;
    ca->create(*ca_key, "/CN=Test CA/O=Kestrel");
    // Signing the certificate with itself as issuer makes it self-signed. The tests then expect
    // openssl to show it as a CA with certificate and CRL signing usage.
    ca->sign(*ca, *ca_key, k_ten_days);
  }
  static void TearDownTestSuite() {
    delete ca;
    ca = nullptr;
    ca_key.reset();
  }

  // An end certificate for `key`, issued by the CA through a request.
  static gost_certificate_t issue(const gost_signature_t& key, const char* subject) {
    gost_cert_req_t req;
    req.create(key, subject);
    gost_certificate_t cert;
    // The issued certificate takes the subject and UUID from the request, and the CA becomes its
    // issuer.
    cert.sign_request(req, *ca, *ca_key, k_ten_days);
    return cert;
  }

  static std::string pem(const gost_certificate_t& cert) {
    std::string text;
    cert.save_pem_buf(text);
    return text;
  }

  // `openssl <what> -noout -text` of a PEM text; its exit status must be 0.
  static std::string openssl_text(const char* what, const std::string& pem_text) {
    scratch_dir dir;
    dir.write("in.pem", bytes(pem_text.begin(), pem_text.end()));
    // -noout suppresses the encoded output, so only the text dump comes back. A non-zero status is
    // recorded as a failure, but the output is still returned for the caller's searches.
    const run_result r = run_openssl({what, "-noout", "-text", "-in", dir.file("in.pem")}, dir);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // Whether the OpenSSL GOST engine finds the certificate's signature made by `signer`.
  static bool engine_verifies(const gost_certificate_t& cert, const gost_signature_t& signer) {
    const auto x = cert.x509();
    unsigned char* der = nullptr;
    // i2d_re_X509_tbs re-encodes the to-be-signed part into a buffer it allocates and returns the
    // length. The bytes are copied out and the buffer freed at once.
    const int tbs_size = i2d_re_X509_tbs(x.get(), &der);
    const bytes tbs(der, der + tbs_size);
    OPENSSL_free(der);
    const ASN1_BIT_STRING* sig = nullptr;
    // The signature bit string's bytes are written raw, the form dgst -signature reads.
    X509_get0_signature(&sig, nullptr, x.get());
    scratch_dir dir;
    dir.write("tbs", tbs);
    dir.write("sig", bytes(sig->data, sig->data + sig->length));
    dir.write("pub", published_public_key_der(signer));
    // dgst checks the signature over the to-be-signed bytes with the engine's GOST R 34.11-94
    // digest and the signer's public key in DER form.
    const run_result r = run_openssl({"dgst", "-engine", "gost", "-md_gost94", "-keyform", "DER", "-verify",
                                      dir.file("pub"), "-signature", dir.file("sig"), dir.file("tbs")},
                                     dir);
    // Both exit status 0 and the "Verified OK" text are required.
    return r.status == 0 && r.output.find("Verified OK") != std::string::npos;
  }

  static sh_gost_signature_t ca_key;
  static gost_certificate_t* ca;
};

sh_gost_signature_t GostCert::ca_key;
gost_certificate_t* GostCert::ca = nullptr;

// Signs through the GOST engine with the key: `sign` gets the digest-sign context.
int engine_sign(const std::function<int(EVP_MD_CTX*)>& sign, const gost_signature_t& key) {
  const auto pkey = key.make_evp_pkey();
  runtime::gost::engine_t& engine = runtime::gost::engine_t::instance();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest-sign context is bound to the engine's digest and engine with the key. sign runs
  // only if that succeeded, otherwise -1 is returned, and the context is freed on both paths.
  const int result =
      EVP_DigestSignInit(md, nullptr, engine.md(), engine.engine(), pkey.get()) == 1 ? sign(md) : -1;
  EVP_MD_CTX_free(md);
  return result;
}

int count_extensions(X509* x, int nid) {
  int n = 0;
  // X509_get_ext_by_NID searches after index at and returns -1 when nothing is left. Starting at
  // -1, the loop counts every occurrence, duplicates included.
  for (int at = -1; (at = X509_get_ext_by_NID(x, nid, at)) >= 0;) ++n;
  return n;
}

// Returns the hex of the raw value of the first extension with that NID, or "(none)" when there is
// none. It is used to compare subject key identifiers.
std::string extension_octets(X509* x, int nid) {
  const int at = X509_get_ext_by_NID(x, nid, -1);
  if (at < 0) return "(none)";
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x, at));
  return hex(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
}

}  // namespace

TEST_F(GostCert, SelfSignedCaIsReadByOpensslAndVerifiedByTheGostEngine) {
  // The UUID extension's object, registered at load.
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.64999.3.1.2"), runtime::security::NID_id_Cert_PKey_UUID);
  EXPECT_STREQ(OBJ_nid2sn(runtime::security::NID_id_Cert_PKey_UUID), "id-Cert-Ext-Kestrel-Private-Key-UUID");
  // The certificate carries its key's UUID in the extension.
  EXPECT_EQ(ca->uuid(), ca_key->uuid);
  EXPECT_EQ(ca->subject_name(), "/CN=Test CA/O=Kestrel");
  EXPECT_EQ(ca->issuer_name(), ca->subject_name());
  // A self-signed certificate verifies against itself, and its public key matches the key it was
  // made with.
  EXPECT_TRUE(ca->verify_with_ca(*ca));
  EXPECT_TRUE(ca->cmp_pub_key(*ca_key));

  // 64 random bits with the top bit set: 2^63 or more, below 2^64.
  const std::string serial = ca->serial_number();
  EXPECT_GE(std::stoull(serial), 1ull << 63) << serial;
  const runtime::timestamp_t now = runtime::timestamp_t::now();
  EXPECT_LE((now - ca->not_before()).get(0, 0), 60);
  // The validity span equals exactly the gap passed to sign.
  EXPECT_EQ((ca->not_after() - ca->not_before()).get(0, 0), k_ten_days.get(0, 0));

  const std::string text = openssl_text("x509", pem(*ca));
  // openssl must parse the PEM and show a v3 CA certificate with the signing usages, the UUID
  // extension, a subject key identifier and the GOST signature algorithm.
  for (const char* expected : {"Version: 3 (0x2)", "Subject: CN = Test CA, O = Kestrel", "CA:TRUE",
                               "Certificate Sign, CRL Sign", "1.3.6.1.4.1.64999.3.1.2", "X509v3 Subject Key Identifier",
                               "GOST R 34.11-94 with GOST R 34.10-2001"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // The key's UUID string appears verbatim in the dump.
  EXPECT_NE(text.find(ca_key->uuid), std::string::npos);

  EXPECT_TRUE(engine_verifies(*ca, *ca_key));
  // An unrelated fresh key must fail, so the engine check cannot pass by default.
  EXPECT_FALSE(engine_verifies(*ca, *new_key()));

  gost_certificate_t copy;
  copy.load_pem_buf(pem(*ca));
  // A PEM round trip yields an equal certificate that still verifies.
  EXPECT_TRUE(copy == *ca);
  EXPECT_TRUE(copy.verify_with_ca(*ca));
}

TEST_F(GostCert, IssuedFromARequest) {
  const sh_gost_signature_t key = new_key();
  gost_cert_req_t req;
  req.create(*key, "/CN=client/OU=unit");
  std::string req_pem;
  req.save_pem_buf(req_pem);
  // openssl req must read the request and show its subject and the UUID it carries.
  const std::string req_text = openssl_text("req", req_pem);
  EXPECT_NE(req_text.find("Subject: CN = client, OU = unit"), std::string::npos) << req_text;
  EXPECT_NE(req_text.find(key->uuid), std::string::npos) << req_text;

  // The request is reloaded from PEM, as a CA would receive it, before it is signed.
  gost_cert_req_t received;
  received.load_pem_buf(req_pem);
  gost_certificate_t cert;
  cert.sign_request(received, *ca, *ca_key, k_ten_days);
  EXPECT_EQ(cert.subject_name(), "/CN=client/OU=unit");
  EXPECT_EQ(cert.issuer_name(), ca->subject_name());
  EXPECT_EQ(cert.uuid(), key->uuid);
  EXPECT_TRUE(cert.cmp_pub_key(*key));
  EXPECT_TRUE(cert.verify_with_ca(*ca));
  // An issued certificate does not verify against itself, since its issuer is the CA.
  EXPECT_FALSE(cert.verify_with_ca(cert));
  EXPECT_TRUE(engine_verifies(cert, *ca_key));
  EXPECT_EQ((cert.not_after() - cert.not_before()).get(0, 0), k_ten_days.get(0, 0));

  const std::string text = openssl_text("x509", pem(cert));
  // Issued certificates are end certificates: CA:FALSE and digital signature usage, with no
  // certificate signing.
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature"), std::string::npos) << text;
  EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;

  // A certificate of the CA signed by it is an end certificate too (not self-signed).
  gost_certificate_t other;
  other.create(*key, "/CN=other");
  other.sign(*ca, *ca_key, k_ten_days);
  EXPECT_TRUE(other.verify_with_ca(*ca));
  // The second openssl run in the failure message happens only when the check fails.
  EXPECT_NE(openssl_text("x509", pem(other)).find("CA:FALSE"), std::string::npos) << openssl_text("x509", pem(other));
}

// A request that asks for CA rights, key signing, another name and a subject key identifier of
// its own choice gets an end certificate with its UUID and nothing else of what it asked for.
TEST_F(GostCert, ARequestGetsOnlyItsIdentity) {
  const sh_gost_signature_t key = new_key();
  const auto pkey = key->make_evp_pkey();
  // The request is built directly through OpenSSL, so it can carry extensions of its own choice.
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  X509_REQ_set_pubkey(req, pkey.get());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("pretender"), -1, -1, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509V3_CTX ctx;
  // The context names only the request as subject, enough for X509V3_EXT_conf_nid to build these
  // extensions.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
  // The CA's subject key identifier is kept so the test can later show the issued one differs from
  // it.
  const std::string ca_skid = extension_octets(ca->x509().get(), NID_subject_key_identifier);
  const std::vector<std::pair<int, std::string>> asked = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
      {NID_subject_alt_name, "DNS:update.example"},
      {NID_subject_key_identifier, "0102030405060708"},
      {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : asked)
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  ASN1_OCTET_STRING* uuid = ASN1_OCTET_STRING_new();
  // The extension holds the first 36 bytes of the UUID string. It is created critical (the third
  // argument is 1), and the issued certificate must turn it non-critical.
  ASN1_OCTET_STRING_set(uuid, reinterpret_cast<const unsigned char*>(key->uuid.data()), 36);
  sk_X509_EXTENSION_push(exts, X509_EXTENSION_create_by_NID(nullptr, runtime::security::NID_id_Cert_PKey_UUID, 1, uuid));
  ASN1_OCTET_STRING_free(uuid);
  // X509_REQ_add_extensions encodes the stack into the request, so the stack and its extensions
  // are freed right after.
  ASSERT_EQ(X509_REQ_add_extensions(req, exts), 1);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // The request is signed through the GOST engine with its own key, so it passes the signature
  // check when wrapped.
  ASSERT_GT(engine_sign([&](EVP_MD_CTX* md) { return X509_REQ_sign_ctx(req, md); }, *key), 0);

  const gost_cert_req_t request(req);  // a valid request
  X509_REQ_free(req);
  gost_certificate_t cert;
  cert.sign_request(request, *ca, *ca_key, k_ten_days);
  const auto x = cert.x509();
  // X509_check_ca returns 0 for a certificate that cannot act as a CA.
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(count_extensions(x.get(), NID_basic_constraints), 1);
  EXPECT_EQ(count_extensions(x.get(), NID_key_usage), 1);
  // Key usage shrinks to digital signature alone, and the asked keyCertSign and cRLSign are
  // dropped.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(count_extensions(x.get(), NID_subject_alt_name), 0);
  EXPECT_EQ(count_extensions(x.get(), NID_ext_key_usage), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 5);  // UUID, key identifiers, constraints, usage

  // The UUID is taken over, not critical; the key identifier is the key's own.
  EXPECT_EQ(cert.uuid(), key->uuid);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), X509_get_ext_by_NID(
                                                                      x.get(), runtime::security::NID_id_Cert_PKey_UUID, -1))),
            0);
  // A certificate self-signed with the same key supplies the key's own identifier for the
  // comparison.
  gost_certificate_t own;
  own.create(*key, "/CN=own");
  own.sign(own, *key, k_ten_days);
  EXPECT_EQ(extension_octets(x.get(), NID_subject_key_identifier),
            extension_octets(own.x509().get(), NID_subject_key_identifier));
  EXPECT_NE(extension_octets(x.get(), NID_subject_key_identifier), ca_skid);
  EXPECT_TRUE(cert.verify_with_ca(*ca));
}

TEST_F(GostCert, ChangeKeyOfASelfSignedCertificate) {
  const sh_gost_signature_t first = new_key(), second = new_key();
  gost_certificate_t cert;
  cert.create(*first, "/CN=rekeyed");
  cert.sign(cert, *first, k_ten_days);
  const std::string serial = cert.serial_number();
  // Re-keying swaps in the new key's UUID and keeps the serial. The result verifies with itself
  // and through the engine under the new key.
  cert.change_pkey(*second);
  EXPECT_EQ(cert.uuid(), second->uuid);
  EXPECT_EQ(cert.serial_number(), serial);
  EXPECT_TRUE(cert.cmp_pub_key(*second));
  EXPECT_FALSE(cert.cmp_pub_key(*first));  // another UUID: no key comparison
  EXPECT_TRUE(cert.verify_with_ca(cert));
  EXPECT_TRUE(engine_verifies(cert, *second));

  // The same UUID with another key: the keys are compared.
  second->uuid = first->uuid;
  EXPECT_FALSE(cert.cmp_pub_key(*first));

  // A key constructed from a certificate is refused with cert_error.
  const gost_signature_t public_only(cert);
  EXPECT_EQ(raised<cert_error>([&] { cert.change_pkey(public_only); }), "assertion failed: sign.is_pub()");
  gost_certificate_t issued = issue(*first, "/CN=issued");
  // Only self-signed certificates can be re-keyed: an issued one and an empty one both raise the
  // BUG kind.
  EXPECT_EQ(raised<bug_error>([&] { issued.change_pkey(*first); }), "unable to change pkey for non-self signed");
  gost_certificate_t empty;
  EXPECT_EQ(raised<bug_error>([&] { empty.change_pkey(*first); }), "unable to sign nothing");
}

TEST_F(GostCert, SubjectTexts) {
  // An empty subject becomes CN set to the machine name, so the name must be known.
  const std::string machine = machine_name();
  ASSERT_FALSE(machine.empty());
  // Each case is the subject passed to create and either the one-line name read back or the text
  // of the cert_error raised.
  const struct {
    const char* subject;
    std::string expected;  // the subject name, or the error
  } cases[] = {
      {"", "/CN=" + machine},
      {"/CN=a/XYZ=skipped/O=b", "/CN=a/O=b"},
      {"/CN=/O=b", "/O=b"},
      {"/CN=a\\/b\\\\c", "/CN=a\\/b\\c"},  // OpenSSL's one-line form escapes the slash again
      {"/CN=a+b/", "/CN=a\\+b"},
      {"/commonName=long", "/CN=long"},
      {"CN=a", "Subject does not start with '/'"},
      {"/CN", "end of string encountered while processing type of subject name element #0"},
      {"/CN=a/O", "end of string encountered while processing type of subject name element #1"},
      {"/CN=a/O=", "end of string encountered while processing type of subject name element #1"},
      {"/CN=a\\", "escape character at end of string"},
      {"/C=TOOLONG", "unable to set `C=TOOLONG'"},
  };
  // The CA key is reused because these certificates are only created, never signed.
  const sh_gost_signature_t key = ca_key;
  for (const auto& c : cases) {
    gost_certificate_t cert;
    std::string got;
    try {
      cert.create(*key, c.subject);
      got = cert.subject_name();
    } catch (const cert_error::shell& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.subject;
  }
}

TEST_F(GostCert, KeyOfACertificate) {
  const gost_signature_t from_cert(*ca);
  EXPECT_EQ(from_cert.kind(), 1);
  EXPECT_EQ(from_cert.uuid, ca_key->uuid);
  EXPECT_TRUE(from_cert == *ca_key);
  unsigned digest[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8], s[8];
  // A signature made with the CA's private key must check with the public key read from the
  // certificate. check returns 0 on success.
  ca_key->sign(digest, r, s);
  EXPECT_EQ(from_cert.check(digest, r, s), 0);
  // rfind with position 0 tests that the text starts with "unable to".
  EXPECT_EQ(raised<key_error>([] { gost_signature_t k{gost_certificate_t()}; }).rfind("unable to", 0), 0u);
}

TEST_F(GostCert, CertificatesFromOutsideAreValidated) {
  scratch_dir dir;
  // A certificate of another key type, and a GOST certificate of the OpenSSL GOST engine with the
  // published parameter sets, which the system does not use.
  ASSERT_EQ(run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                         "/CN=ec", "-keyout", dir.file("ec.key"), "-out", dir.file("ec.pem")},
                        dir)
                .status,
            0);
  ASSERT_EQ(run_openssl({"req", "-x509", "-engine", "gost", "-newkey", "gost2001", "-pkeyopt", "paramset:A", "-nodes",
                         "-subj", "/CN=engine", "-keyout", dir.file("gost.key"), "-out", dir.file("gost.pem")},
                        dir)
                .status,
            0);
  const bytes ec = dir.read("ec.pem"), engine = dir.read("gost.pem");
  // cert starts as a copy of the CA, to show that a failed load leaves it empty.
  gost_certificate_t cert(*ca);
  EXPECT_EQ(raised<cert_error>([&] { cert.load_pem_buf(std::string(ec.begin(), ec.end())); }),
            "unable to use certificate with pkey type id-ecPublicKey");
  EXPECT_EQ(cert.x509().get(), nullptr);  // a failed load leaves the object empty
  BIO* bio = BIO_new_mem_buf(ec.data(), static_cast<int>(ec.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_EQ(raised<cert_error>([&] { gost_certificate_t c(x); }), "unable to use certificate with pkey type id-ecPublicKey");
  X509_free(x);
  // These texts end with OpenSSL's error details, so only their prefixes are compared.
  EXPECT_EQ(raised<cert_error>([&] { cert.load_pem(dir.file("gost.pem")); }).rfind("null pkey in X509 because of ", 0), 0u);
  EXPECT_EQ(raised<cert_error>([&] { cert.load_pem_buf("no PEM here"); }).rfind("unable to load X509 structure because of ", 0),
            0u);

  // A certificate without the UUID extension.
  gost_certificate_t plain(*ca);
  const auto copy = plain.x509();
  // The UUID extension is removed from the certificate behind x509(), and it is re-signed with the
  // CA key. Its signature stays valid, and only the missing extension is at fault.
  X509_EXTENSION_free(X509_delete_ext(copy.get(), X509_get_ext_by_NID(copy.get(), runtime::security::NID_id_Cert_PKey_UUID, -1)));
  ASSERT_GT(engine_sign([&](EVP_MD_CTX* md) { return X509_sign_ctx(copy.get(), md); }, *ca_key), 0);
  const std::string missing = raised<cert_error>([&] { gost_certificate_t(copy.get()).uuid(); });
  EXPECT_EQ(missing.rfind("unable to find UUID X509 extension because of ", 0), 0u) << missing;

  // A request whose signature does not match.
  const sh_gost_signature_t key = new_key();
  gost_cert_req_t req;
  req.create(*key, "/CN=tampered");
  const auto tampered = req.x509_req();
  const ASN1_BIT_STRING* sig = nullptr;
  X509_REQ_get0_signature(tampered.get(), &sig, nullptr);
  // Flipping one signature bit makes wrapping the request fail its signature check.
  sig->data[5] ^= 1;
  EXPECT_EQ(raised<cert_error>([&] { gost_cert_req_t r(tampered.get()); }), "invalid signature of sertificate sign request");
}

TEST_F(GostCert, EmptyObjectsAndMisuse) {
  gost_certificate_t empty, other_empty;
  std::string out = "x";
  // Saving an empty certificate clears the string rather than leaving the old "x".
  empty.save_pem_buf(out);
  EXPECT_EQ(out, "");
  // The dump of an empty certificate holds OpenSSL's null-parameter error text.
  empty.dump(out);
  EXPECT_NE(out.find("passed a null parameter"), std::string::npos) << out;
  EXPECT_EQ(empty.uuid(), "");
  EXPECT_EQ(empty.x509().get(), nullptr);
  // Empty objects are equal to each other, not less than each other, and sort before any
  // certificate.
  EXPECT_TRUE(empty == other_empty);
  EXPECT_FALSE(empty == *ca);
  EXPECT_TRUE(empty < *ca);
  EXPECT_FALSE(*ca < empty);
  EXPECT_FALSE(empty < other_empty);
  // Operations needing a certificate raise the BUG kind, while verification reports a missing
  // certificate or CA as cert_error.
  EXPECT_EQ(raised<bug_error>([&] { empty.subject_name(); }), "assertion failed: x509_");
  EXPECT_EQ(raised<bug_error>([&] { empty.sign(*ca, *ca_key, k_ten_days); }), "unable to sign nothing");
  EXPECT_EQ(raised<bug_error>([&] { empty.sign_request(gost_cert_req_t(), *ca, *ca_key, k_ten_days); }),
            "unable to sign nothing");
  EXPECT_EQ(raised<cert_error>([&] { empty.verify_with_ca(*ca); }), "no certificate to check");
  EXPECT_EQ(raised<cert_error>([&] { ca->verify_with_ca(empty); }), "no CA certificate");

  // Two certificates not yet signed are different objects, not equal.
  gost_certificate_t a, b;
  a.create(*ca_key, "/CN=same");
  b.create(*ca_key, "/CN=same");
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
  // Exactly one of a < b and b < a holds, so distinct unsigned certificates still have a strict
  // order.
  EXPECT_NE(a < b, b < a);

  const gost_signature_t public_only(*ca);
  gost_certificate_t cert;
  cert.create(*ca_key, "/CN=x");
  // Signing with a key taken from a certificate fails by assertion as the BUG kind.
  EXPECT_EQ(raised<bug_error>([&] { cert.sign(cert, public_only, k_ten_days); }), "assertion failed: sign.is_pub()");

  gost_cert_req_t empty_req;
  empty_req.save_pem_buf(out);
  EXPECT_EQ(out, "");
  empty_req.dump(out);
  EXPECT_NE(out.find("passed a null parameter"), std::string::npos) << out;
}

TEST_F(GostCert, PemFiles) {
  scratch_dir dir;
  // Round trips through files: the CA must load back equal, and a request's PEM text must match
  // after loading and after copy construction.
  ca->save_pem(dir.file("ca.pem"));
  gost_certificate_t cert;
  cert.load_pem(dir.file("ca.pem"));
  EXPECT_TRUE(cert == *ca);
  std::string text;
  cert.dump(text);
  EXPECT_NE(text.find("Test CA"), std::string::npos);

  gost_cert_req_t req, back;
  req.create(*ca_key, "/CN=file");
  req.save_pem(dir.file("req.pem"));
  back.load_pem(dir.file("req.pem"));
  std::string a, b;
  req.save_pem_buf(a);
  back.save_pem_buf(b);
  EXPECT_EQ(a, b);
  const gost_cert_req_t copy(back);
  copy.save_pem_buf(b);
  EXPECT_EQ(a, b);
}

using GostCertTraces = kst_test::no_loggers;

TEST_F(GostCertTraces, RequestChecksAreTraced) {
  // The log must end up with exactly two lines: a success from wrapping the good request and a
  // failure from the tampered one.
  const auto log = add("GOST:DEBUG3");
  const sh_gost_signature_t key = new_key();
  gost_cert_req_t req;
  req.create(*key, "/CN=traced");
  const auto good = req.x509_req();
  // Wrapping the untouched request logs the success line; the temporary is dropped at once.
  gost_cert_req_t{good.get()};
  const ASN1_BIT_STRING* sig = nullptr;
  X509_REQ_get0_signature(good.get(), &sig, nullptr);
  // Corrupting the same request's signature makes the second wrap log the failure line.
  sig->data[5] ^= 1;
  EXPECT_EQ(raised<cert_error>([&] { gost_cert_req_t r(good.get()); }), "invalid signature of sertificate sign request");
  const std::vector<std::string> lines = log->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Certificate sign request signed correct"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Signature check fails"), std::string::npos) << lines[1];
}

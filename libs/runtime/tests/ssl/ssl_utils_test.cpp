/*
 * Tests the runtime::ssl helpers. ssl_error turns either a packed OpenSSL code or the thread's
 * whole error queue into text of the form "reason (error 0x… from func (lib))", with fallbacks for
 * missing parts. For a queue it joins entries oldest first with " because of " and leaves the
 * queue empty. add_x509v3_ext adds extensions to a self-signed test certificate, and each free
 * wrapper must accept null.
 */
#include "runtime/ssl/ssl_utils.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

using runtime::ssl::ssl_error;

TEST(SslError, EmptyQueueSaysUnknownError) {
  ERR_clear_error();
  // Without an argument ssl_error reads the thread's queue; an empty queue gives the bare text
  // with no code.
  EXPECT_EQ(ssl_error(), "unknown error");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslError, CodeWithoutTextsUsesFallbacks) {
  // Code 0 has no reason, function or library text, so each part takes its fallback.
  EXPECT_EQ(ssl_error(0), "unknown error (error 0x00000000 from unknown-func (unknown-lib))");
  // A library number and reason that OpenSSL has no texts for.
  const int code = static_cast<int>(ERR_PACK(120, 0, 4000));
  char expected[128];
  // %08x prints the packed code zero-padded to eight hex digits, the form ssl_error uses.
  std::snprintf(expected, sizeof expected,
                "unknown error (error 0x%08x from unknown-func (unknown-lib))",
                static_cast<unsigned>(code));
  EXPECT_EQ(ssl_error(code), expected);
}

TEST(SslError, KnownCodeNamesReasonAndLibrary) {
  const int code = static_cast<int>(ERR_PACK(ERR_LIB_BN, 0, BN_R_DIV_BY_ZERO));
  const std::string text = ssl_error(code);
  EXPECT_EQ(text.rfind("div by zero (error 0x", 0), 0u) << text;
  // The function field was packed as 0, so its text falls back while the library's text is known.
  EXPECT_NE(text.find(" from unknown-func (bignum routines))"), std::string::npos) << text;
}

TEST(SslError, QueueIsJoinedOldestFirstAndDrained) {
  ERR_clear_error();
  // Two real failures: a division by zero, then an unknown digest name.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_new();
  BIGNUM* zero = BN_new();
  BN_zero(zero);
  // Dividing by zero fails and queues a bignum error; ERR_raise then queues an EVP error behind
  // it, so the oldest and newest entries differ.
  ASSERT_EQ(BN_div(a, nullptr, a, zero, ctx), 0);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  const unsigned long first = ERR_peek_error();
  const unsigned long last = ERR_peek_last_error();
  ASSERT_NE(first, last);

  const std::string text = ssl_error();
  const auto cut = text.find(" because of ");
  ASSERT_NE(cut, std::string::npos) << text;
  // Two entries give exactly one separator, with the older division error before it and the newer
  // one after.
  EXPECT_EQ(text.find(" because of ", cut + 1), std::string::npos) << text;
  EXPECT_EQ(text.rfind("div by zero (error 0x", 0), 0u) << text;
  // A queued entry records the function that raised it, which a bare packed code lacks.
  EXPECT_NE(text.find("BN_div"), std::string::npos) << "function of the queued entry: " << text;
  // 12 is the length of " because of ", so the substring starts at the second entry.
  EXPECT_EQ(text.substr(cut + 12).rfind("unsupported algorithm (error 0x", 0), 0u) << text;
  // The first call drained the queue, so a second call finds it empty.
  EXPECT_EQ(ssl_error(), "unknown error");
  BN_free(a);
  BN_free(zero);
  BN_CTX_free(ctx);
}

struct cert_deleter {
  // Lets unique_ptr release certificates through the wrapper under test.
  void operator()(X509* x) const { runtime::ssl::X509_free_wrap(x); }
};

// A self-signed certificate with a fresh P-256 key, enough to carry extensions.
std::unique_ptr<X509, cert_deleter> make_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer name equals subject name, and X509_sign below uses the same key, so the certificate is
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  // X509_set_pubkey keeps its own reference to the key, so the local one can be freed once the
  // certificate is signed.
  runtime::ssl::EVP_PKEY_free_wrap(key);
  return std::unique_ptr<X509, cert_deleter>(cert);
}

TEST(AddX509v3Ext, AddsExtensionsWithTheCertificateAsIssuer) {
  auto cert = make_cert();
  ASSERT_EQ(runtime::ssl::add_x509v3_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE",
                                         nullptr), 1);
  // The authority key identifier needs the issuer's key: a null issuer means the certificate.
  ASSERT_EQ(runtime::ssl::add_x509v3_ext(cert.get(), NID_subject_key_identifier, "hash", nullptr), 1);
  ASSERT_EQ(runtime::ssl::add_x509v3_ext(cert.get(), NID_authority_key_identifier,
                                         "keyid:always", nullptr), 1);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 3);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  // Extensions are appended in call order, so basic constraints sits at index 0 and the authority
  // key identifier at 2.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_authority_key_identifier, -1), 2);
}

TEST(AddX509v3Ext, UnparsableValueAddsNothing) {
  auto cert = make_cert();
  ERR_clear_error();
  // A value that does not parse returns 0, adds no extension and leaves an error in the queue for
  // ssl_error to report.
  EXPECT_EQ(runtime::ssl::add_x509v3_ext(cert.get(), NID_key_usage, "no such usage", nullptr), 0);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_NE(ssl_error(), "unknown error");
}

TEST(FreeWraps, AcceptNull) {
  // Each wrapper must return without crashing when given null.
  runtime::ssl::BIO_free_all_wrap(nullptr);
  runtime::ssl::BN_free_wrap(nullptr);
  runtime::ssl::X509_free_wrap(nullptr);
  runtime::ssl::EVP_MD_CTX_destroy_wrap(nullptr);
  runtime::ssl::HMAC_CTX_free_wrap(nullptr);
  runtime::ssl::free(nullptr);
}

}  // namespace

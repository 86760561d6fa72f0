/*
 * Tests the TLS context layer: the library version text, equality of certificate lists, and the
 * building of client and server contexts. Client contexts are checked for verify mode, cipher list
 * and whether a previous handle is reused or left alone; server contexts for session cache mode,
 * session id context and ticket key lengths, and the messages raised for missing or malformed
 * files and mismatched keys. `failure_of` turns an expected exception into its message so each
 * case compares text, with certificates and keys taken from the shared `test_pki` instance and
 * scratch files from a temporary directory.
 */
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <string>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "temp_dir.h"
#include "tls/pki.h"

namespace {

using network::tls::certificate_list_t;
using network::tls::context;
using kst_tls_testing::test_pki;
using runtime::security::sh_gost_certificate_t;

// The message of the SSL_exception or BUG_exception that `make` raises; "" when none.
template <class Make>
std::string failure_of(Make make) {
  // Only these two exception kinds are caught; any other escapes to gtest and fails the test, so
  // an empty result means `make` returned normally.
  try {
    make();
  } catch (const exceptions_namespace::SSL_exception::shell& e) {
    return e.what();
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    return e.what();
  }
  return "";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TlsContext, VersionText) {
  const std::string full = OpenSSL_version(OPENSSL_VERSION);  // "OpenSSL 3.0.19 27 Jan 2026"
  // Position 8 skips the leading library name and its space, and the substring runs to the next
  // space, so a text shaped "OpenSSL X.Y.Z rest" gives "OpenSSL/X.Y.Z".
  const std::string expected = "OpenSSL/" + full.substr(8, full.find(' ', 8) - 8);
  EXPECT_EQ(network::tls::version(), expected);
  // Equal addresses show that `version()` hands back a reference to one stored string rather than
  // building a new one per call.
  EXPECT_EQ(&network::tls::version(), &network::tls::version());
}

TEST(TlsContext, CertificateListsCompareByCertificate) {
  const test_pki& pki = test_pki::instance();
  // A second certificate object with equal content, used to show that lists compare what the
  // handles point to, not the handles.
  const auto copy = std::make_shared<runtime::security::gost_certificate_t>(*pki.ca.certificate);
  const certificate_list_t one{pki.ca.certificate};
  EXPECT_TRUE(one == one);
  EXPECT_TRUE(one == certificate_list_t{copy});  // another object, an equal certificate
  EXPECT_FALSE(one == certificate_list_t{pki.unrelated.certificate});
  EXPECT_FALSE(one == (certificate_list_t{pki.ca.certificate, pki.unrelated.certificate}));
  // An empty handle sorts first and equals only itself.
  const certificate_list_t with_empty{pki.ca.certificate, sh_gost_certificate_t()};
  EXPECT_FALSE(*with_empty.begin());
  EXPECT_FALSE(with_empty == (certificate_list_t{pki.ca.certificate, pki.unrelated.certificate}));
}

TEST(TlsContext, ClientContexts) {
  const test_pki& pki = test_pki::instance();
  const certificate_list_t trusted{pki.ca.certificate};

  context::shared plain = context::client("");
  EXPECT_EQ(plain->cipher_list(), "");
  EXPECT_TRUE(plain->certificates().empty());
  EXPECT_EQ(SSL_CTX_get_verify_mode(plain->ctx()), SSL_VERIFY_NONE);

  context::shared checking = context::client(context::shared(), trusted, "HIGH");
  EXPECT_EQ(SSL_CTX_get_verify_mode(checking->ctx()), SSL_VERIFY_PEER);
  EXPECT_EQ(checking->cipher_list(), "HIGH");
  EXPECT_TRUE(checking->certificates() == trusted);

  // A previous validating context with the same list and cipher list comes back as it is.
  context::shared previous = checking;
  // The passed handle is consumed when it is reused, which is why `previous` is empty afterwards.
  context::shared again = context::client(std::move(previous), certificate_list_t{pki.ca.certificate}, "HIGH");
  EXPECT_EQ(again, checking);
  EXPECT_FALSE(previous);
  // Any difference makes a new one and leaves the previous handle alone.
  const struct {
    certificate_list_t list;
    const char* ciphers;
  } different[] = {{certificate_list_t{pki.unrelated.certificate}, "HIGH"},
                   {certificate_list_t{pki.ca.certificate, pki.unrelated.certificate}, "HIGH"},
                   {trusted, "DEFAULT"}};
  for (const auto& d : different) {
    previous = checking;
    EXPECT_NE(context::client(std::move(previous), d.list, d.ciphers), checking);
    // When a new context is made, the moved-from argument still holds the old context.
    EXPECT_EQ(previous, checking);
  }
  // A context that checks nothing never stands for one that checks, even with an empty list.
  previous = plain;
  // `plain` was made with no list and verifies nothing, so asking for a validating context, even
  // with an empty list, must build a new one with peer verification.
  context::shared strict = context::client(std::move(previous), certificate_list_t(), "");
  EXPECT_NE(strict, plain);
  EXPECT_EQ(SSL_CTX_get_verify_mode(strict->ctx()), SSL_VERIFY_PEER);

  EXPECT_TRUE(starts_with(failure_of([] { context::client("NO-SUCH-CIPHER"); }),
                          "unable to set cipher list to \"NO-SUCH-CIPHER\" because of "));
}

TEST(TlsContext, ServerContexts) {
  const test_pki& pki = test_pki::instance();
  kst_testing::temp_dir_t dir("kst-tls-context");
  const std::string missing = dir / "missing.pem";
  const std::string not_pem = dir / "not.pem";
  kst_testing::write_file(not_pem, "not a certificate\n");
  std::string pri_file = dir / "ca.pri";
  pki.ca.key.save_pri(pri_file, false);

  // The third argument is the session id context: empty leaves the session cache off, and a
  // non-empty value such as "x" turns on server caching.
  context::shared server = context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  EXPECT_EQ(server->cipher_list(), "");
  EXPECT_EQ(failure_of([&] { server->certificates(); }), "not implemented: certificates");
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(server->ctx()), SSL_SESS_CACHE_OFF);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(
                context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "x", "", "")->ctx()),
            SSL_SESS_CACHE_SERVER);
  // A validating client context is never made from a server context.
  context::shared previous = server;
  // `client` asks the previous context for its certificates, so a server context makes it fail
  // with the same message as calling `certificates()` directly.
  EXPECT_EQ(failure_of([&] { context::client(std::move(previous), certificate_list_t(), ""); }),
            "not implemented: certificates");

  const std::string key48(48, 'k');
  // The fourth argument is the ticket key; exactly 48 bytes is accepted, and the loop below shows
  // 47 and 49 both failing the length assertion.
  EXPECT_NO_THROW(context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", key48, ""));
  // OpenSSL holds at most 32 bytes of session id context.
  EXPECT_TRUE(starts_with(failure_of([&] {
                            context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), std::string(33, 's'),
                                            "", "");
                          }),
                          "unable to set session id context because of "));
  for (const std::size_t n : {47u, 49u})
    EXPECT_EQ(failure_of([&] {
                const std::string key(n, 'k');
                context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", key, "");
              }),
              "assertion failed: 48 == _ticket_key.Len");

  const char* good_cert = pki.good.certificate.c_str();
  const char* good_key = pki.good.key.c_str();
  const struct {
    const char* certificate;
    const char* key;
    std::string expected;  // the message's beginning
  } failures[] = {
      {missing.c_str(), good_key, "unable to create SSL context because certficate file \"" + missing + "\" does not exist"},
      {good_cert, missing.c_str(), "unable to create SSL context because key file \"" + missing + "\" does not exist"},
      {not_pem.c_str(), good_key, "invalid certificate file \"" + not_pem + "\" because of "},
      {good_cert, not_pem.c_str(),
       "unable to load \"" + not_pem + "\" as private key in PEM becuase of "},
      {pki.expired.certificate.c_str(), pri_file.c_str(), "incompatible certificate \"" + pki.expired.certificate + "\""},
  };
  // On a mismatch the context is built again only to stream the actual message into the failure
  // report.
  for (const auto& f : failures)
    EXPECT_TRUE(starts_with(failure_of([&] { context::server(f.certificate, f.key, "", "", ""); }), f.expected))
        << failure_of([&] { context::server(f.certificate, f.key, "", "", ""); });
  // A key file that is not PEM is then tried as a pri-file, and the message reports both failed
  // attempts.
  EXPECT_NE(failure_of([&] { context::server(good_cert, not_pem.c_str(), "", "", ""); }).find(" and as pri-file because of "),
            std::string::npos);

  // From objects: the CA's own certificate and key, and a key that does not belong to it
  // (OpenSSL refuses it as it is installed).
  EXPECT_NO_THROW(context::server(*pki.ca.certificate, pki.ca.key, "", "", ""));
  const std::string mismatch = failure_of([&] { context::server(*pki.ca.certificate, pki.unrelated.key, "", "", ""); });
  // A key object is named in the message by its uuid rather than by a file path.
  EXPECT_TRUE(starts_with(mismatch, "invalid \"" + pki.unrelated.key.uuid + "\" private key because of ")) << mismatch;
}

}  // namespace

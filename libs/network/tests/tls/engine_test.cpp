/*
 * Exercises the TLS engine in memory. Contexts built from the shared test PKI create client and
 * server engines, and a memory_pair carries records between them. Each test checks some of the
 * following: handshake flags, the cipher string, data in both directions, session resumption,
 * refusal of servers the client cannot trust, the close notification, queue handling, message
 * descriptions and debug logging. The cipher string has the form "version/cipher/new" or
 * "version/cipher/reused". A client context kept across several engines offers its earlier session
 * to the next one, so the order of connections decides which are expected to resume.
 */
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "fresh_process.h"
#include "network/exceptions/kinds.h"
#include "network/requests/request_queue.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "runtime/logging/logger.h"
#include "tls/callbacks.h"
#include "tls/drive.h"
#include "tls/engine_impl.h"
#include "tls/pki.h"

namespace {

using kst_tls_testing::memory_pair;
using kst_tls_testing::take_bytes;
using kst_tls_testing::test_pki;
using network::request_queue;
using network::tls::certificate_list_t;
using network::tls::context;
using network::tls::engine;

// Server context with the shared PKI's "good" certificate and key, capped at `version`, so a
// connection settles on TLS 1.2 when `version` is TLS1_2_VERSION. The fourth argument, empty here,
// is the ticket key that ServersWithOneTicketKeyResumeEachOthersTickets fills in.
context::shared server_context(int version) {
  const test_pki& pki = test_pki::instance();
  context::shared server = context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  // The cap is set on the raw SSL_CTX after the context is made, so it governs every engine the
  // context creates afterwards.
  SSL_CTX_set_max_proto_version(server->ctx(), version);
  return server;
}

// Client context that verifies servers against the single CA certificate `ca`; each call gives a
// context of its own, so its first connection is a new session.
context::shared trusting(const runtime::security::sh_gost_certificate_t& ca) {
  return context::client(context::shared(), certificate_list_t{ca}, "");
}

// One protocol version under test: the OpenSSL constant, plus the name and cipher that used_cipher
// reports, which together form the expected string.
struct version_case {
  int version;
  const char* name;
  const char* cipher;
};
// The server key is P-256, so TLS 1.2 settles on an ECDHE-ECDSA suite.
const version_case k_versions[] = {{TLS1_2_VERSION, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                                   {TLS1_3_VERSION, "TLSv1.3", "TLS_AES_256_GCM_SHA384"}};

// Handshakes, data both ways in every split of the records, and the resumption of the
// session by the client context's next engine.
TEST(TlsEngine, HandshakeDataAndResumptionInAnySplit) {
  // 20000 bytes exceeds the 16384-byte plaintext limit of one TLS record, so the request spans at
  // least two records.
  const std::string request(20000, 'q');
  const std::string answer = "an answer of a few bytes";
  for (const version_case& v : k_versions) {
    const context::shared server = server_context(v.version);
    const context::shared client = trusting(test_pki::instance().ca.certificate);
    // The client context lives across all four splits, so the session made by the split 0
    // connection is offered by the next three engines.
    for (const std::size_t split : {0u, 1u, 7u, 1000u}) {
      SCOPED_TRACE(std::string(v.name) + " split " + std::to_string(split));
      // The client engine is given the host name to verify; the server engine takes none.
      memory_pair pair{client->create("localhost"), server->create()};
      pair.split = split;
      EXPECT_FALSE(pair.client->handshake_done());
      pair.handshake();
      ASSERT_TRUE(pair.client->handshake_done());
      ASSERT_TRUE(pair.server->handshake_done());
      EXPECT_FALSE(pair.client->handshake_fail());
      // The first connection is new, every later one resumes its predecessor's session.
      const std::string expected = std::string(v.name) + "/" + v.cipher + (split == 0 ? "/new" : "/reused");
      // For example, TLS 1.3 with split 7 expects "TLSv1.3/TLS_AES_256_GCM_SHA384/reused" on both
      // sides.
      EXPECT_EQ(pair.client->used_cipher(), expected);
      EXPECT_EQ(pair.server->used_cipher(), expected);

      EXPECT_NO_THROW(pair.to_server(request));
      // Comparing with == inside EXPECT_TRUE keeps the 20000-byte string out of a failure message;
      // only its size is printed.
      EXPECT_TRUE(pair.server_plain == request) << pair.server_plain.size();
      EXPECT_NO_THROW(pair.to_client(answer));
      EXPECT_EQ(pair.client_plain, answer);
    }
  }
}

// Server contexts made with the same 48-byte ticket key resume each other's tickets; a
// context with another key makes a full handshake.
TEST(TlsEngine, ServersWithOneTicketKeyResumeEachOthersTickets) {
  const test_pki& pki = test_pki::instance();
  // Each key is three 16-character parts, 48 bytes in all; `other` differs from `key` only in its
  // first 16 bytes, and that difference alone is expected to force a full handshake.
  const std::string key = "0123456789abcdef" "ticket hmac 0123" "ticket aes 01234";
  const std::string other = "fedcba9876543210" "ticket hmac 0123" "ticket aes 01234";
  for (const version_case& v : k_versions) {
    // Made inside the version loop so the cap captures the current `v`.
    const auto server = [&](const std::string& ticket_key) {
      context::shared made = context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", ticket_key, "");
      SSL_CTX_set_max_proto_version(made->ctx(), v.version);
      return made;
    };
    // first and second are separate contexts sharing `key`; third uses `other`.
    const context::shared first = server(key), second = server(key), third = server(other);
    const context::shared client = trusting(pki.ca.certificate);
    const struct {
      const context::shared& server;
      const char* session;
    } steps[] = {{first, "new"}, {second, "reused"}, {first, "reused"}, {third, "new"}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(std::string(v.name) + " connection " + std::to_string(i + 1));
      memory_pair pair{client->create("localhost"), steps[i].server->create()};
      pair.handshake();
      ASSERT_TRUE(pair.client->handshake_done());
      const std::string expected = std::string(v.name) + "/" + v.cipher + "/" + steps[i].session;
      EXPECT_EQ(pair.client->used_cipher(), expected);
      EXPECT_EQ(pair.server->used_cipher(), expected);
    }
  }
}

TEST(TlsEngine, AServerNotFromTheListIsRefused) {
  const test_pki& pki = test_pki::instance();
  // Three ways the client refuses the good server: its only CA is unrelated, its CA list is empty,
  // or the name it checks, other.test, does not match the certificate's localhost.
  const struct {
    const char* name;
    context::shared client;
    const char* peer;
    bool invalid_by_unknown_ca;  // the server learns that its certificate was refused as unknown
  } cases[] = {
      {"unrelated CA", trusting(pki.unrelated.certificate), "localhost", true},
      {"empty list", context::client(context::shared(), certificate_list_t(), ""), "localhost", true},
      {"other host name", trusting(pki.ca.certificate), "other.test", false},
  };
  for (const version_case& v : k_versions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.name) + " " + c.name);
      memory_pair pair{c.client->create(c.peer), server_context(v.version)->create()};
      // The handshake is driven one flight at a time rather than through pair.handshake(), so the
      // client's alert can be inspected before the server reads it. The hello goes to the server,
      // and the reply goes back to the client, whose check fails and leaves an alert in `alert`.
      pair.client->handshake();
      request_queue hello, back, plain, alert;
      // The Handshake reason collects the client's first flight.
      pair.client->pending_send(hello, engine::Handshake);
      // plain is scratch here; no application data is expected.
      pair.server->decrypt(hello, plain, back);
      pair.client->decrypt(back, plain, alert);
      EXPECT_TRUE(pair.client->handshake_fail());
      EXPECT_TRUE(pair.client->invalid_certificate());
      EXPECT_FALSE(pair.client->handshake_done());
      ASSERT_FALSE(alert.empty());
      EXPECT_EQ(static_cast<const unsigned char*>(alert.front()->const_buffer().data())[0], 21);  // an alert record
      // The refused server raises from decrypt; an unknown CA marks its certificate invalid.
      try {
        pair.server->decrypt(alert, plain, back);
        ADD_FAILURE() << "the server accepted the alert";
      } catch (const exceptions_namespace::SSL_invalid_certificate_exception::shell& e) {
        EXPECT_TRUE(c.invalid_by_unknown_ca);
        EXPECT_STREQ(e.what(), "invalid certificate");
      } catch (const exceptions_namespace::SSL_exception::shell& e) {
        EXPECT_FALSE(c.invalid_by_unknown_ca);
        // The text after the fixed prefix comes from OpenSSL and varies, so only the prefix is
        // compared; rfind at position 0 is a starts-with test.
        EXPECT_EQ(std::string(e.what()).rfind("unable to accept connection because of ", 0), 0u) << e.what();
      }
      EXPECT_EQ(pair.server->invalid_certificate(), c.invalid_by_unknown_ca);
      EXPECT_TRUE(pair.server->handshake_fail());
      // A failed engine takes further input without effect.
      request_queue more = request_queue::request::create_cloned("\x16\x03\x03\x00\x01\x01", request_queue::request::callback_type());
      pair.client->decrypt(more, plain, back);
      // The ignored input is still taken off the queue.
      EXPECT_TRUE(more.empty());
    }
  }
}

TEST(TlsEngine, ExpiredCertificatesAndUncheckedClients) {
  const test_pki& pki = test_pki::instance();
  // The expired certificate was valid from 48 to 24 hours ago (-172800 to -86400 seconds in
  // pki.h).
  const context::shared expired = context::server(pki.expired.certificate.c_str(), pki.expired.key.c_str(), "", "", "");
  memory_pair refused{trusting(pki.ca.certificate)->create("localhost"), expired->create()};
  // The trusting client rejects it during the handshake and pair.handshake raises; the server's
  // flag stays clear, unlike the unknown-CA cases above.
  EXPECT_THROW(refused.handshake(), exceptions_namespace::SSL_exception::shell);
  EXPECT_TRUE(refused.client->invalid_certificate());
  EXPECT_FALSE(refused.server->invalid_certificate());

  // A client that checks nothing takes it, and any name.
  memory_pair unchecked{context::client("")->create("other.test"), expired->create()};
  unchecked.handshake();
  EXPECT_TRUE(unchecked.client->handshake_done());
}

TEST(TlsEngine, AnAddressIsCheckedByTheChainAloneWithANoticeOnce) {
  kst_test::captured_lines log("CRIT,SSL:NOTICE");
  const context::shared client = trusting(test_pki::instance().ca.certificate);
  for (const char* peer : {"127.0.0.1", "[::1]", ""}) {
    memory_pair pair{client->create(peer), server_context(TLS1_3_VERSION)->create()};
    pair.handshake();
    EXPECT_TRUE(pair.client->handshake_done()) << peer;
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"SSL ntc Server \"127.0.0.1\" is checked by its certificate chain "
                                                  "alone: it has no host name to match"});
}

TEST(TlsEngine, CloseNotificationEndsTheInput) {
  memory_pair pair{context::client("")->create(), server_context(TLS1_3_VERSION)->create()};
  pair.handshake();
  // Sealed before shutdown, so in the byte stream it precedes the close notification.
  const std::string late = kst_tls_testing::encrypted(*pair.server, "after the end");
  pair.server->shutdown();
  request_queue notify;
  // The Shutdown reason collects the close notification that shutdown() queued.
  pair.server->pending_send(notify, engine::Shutdown);
  const std::string notification = take_bytes(notify);
  ASSERT_FALSE(notification.empty());
  // Bytes after the close notification in the same input are left alone.
  std::string plain, back;
  // One input in three parts: a data record, the notification and trailing junk. The client
  // delivers the data, sets peer_closed and raises nothing on the junk.
  kst_tls_testing::feed(*pair.client, late + notification + "garbage after the end", 0, plain, back);
  EXPECT_TRUE(pair.client->peer_closed());
  EXPECT_EQ(plain, "after the end");
  // Once the peer has closed, further input adds no plaintext.
  kst_tls_testing::feed(*pair.client, "more", 0, plain, back);
  EXPECT_EQ(plain, "after the end");
}

TEST(TlsEngine, QueuesAndViews) {
  memory_pair pair{context::client("")->create(), server_context(TLS1_2_VERSION)->create()};
  pair.handshake();
  // Nothing waiting: pending_send and an empty decrypt add nothing.
  request_queue nothing, plain, out;
  // With nothing queued, pending_send adds nothing even with the Decrypt reason.
  pair.client->pending_send(out, engine::Decrypt);
  pair.client->decrypt(nothing, plain, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(plain.empty());
  // A request of no bytes is consumed and writes nothing; its callback runs.
  bool completed = false;
  // A zero-length request with a completion callback; the callback's bool argument is not checked.
  request_queue empty = request_queue::request::create(0, [&](bool) { completed = true; });
  pair.client->encrypt(empty, out);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(completed);
  // The end of one record and the start of the next in one request.
  const std::string first = kst_tls_testing::encrypted(*pair.server, "first");
  const std::string second = kst_tls_testing::encrypted(*pair.server, "second");
  const std::string both = first + second;
  std::string received, back;
  kst_tls_testing::feed(*pair.client, both.substr(0, first.size() - 3), 0, received, back);
  EXPECT_EQ(received, "");
  kst_tls_testing::feed(*pair.client, both.substr(first.size() - 3, 6), 0, received, back);
  EXPECT_EQ(received, "first");
  kst_tls_testing::feed(*pair.client, both.substr(first.size() + 3), 0, received, back);
  EXPECT_EQ(received, "firstsecond");

  std::string proto = "kept";
  // A null second argument leaves the output string untouched.
  network::tls::ssl_proto(proto, nullptr);
  EXPECT_EQ(proto, "kept");
  EXPECT_EQ(network::tls::common::engine::reason_name(engine::Shutdown), "Shutdown");
  // A reason with no name is printed as '#' and its number.
  EXPECT_EQ(network::tls::common::engine::reason_name(7), "#7");
}

TEST(TlsEngine, MessageDescriptions) {
  // Each case passes a version, a content type and message bytes to describe_msg and compares the
  // whole text. Version 0 gives the SSL2 wording. Application data shows its first byte in decimal
  // (0x42 is 66). An unknown type is printed as its number, yet the first byte is still described.
  const unsigned char hello[] = {1, 0, 0, 4};
  const unsigned char fatal[] = {2, 40};
  const unsigned char secret[] = {0x42, 0x17};
  const struct {
    int version;
    int type;
    const unsigned char* bytes;
    std::size_t length;
    const char* text;
  } cases[] = {
      {TLS1_2_VERSION, 22, hello, sizeof hello, "SSL3 handshake, client hello"},
      {TLS1_3_VERSION, 21, fatal, sizeof fatal, "SSL3 alert, fatal"},
      {0, 20, hello, 0, "SSL2 cipher"},
      {TLS1_2_VERSION, 23, secret, sizeof secret, "SSL3 data, msg #66"},
      {TLS1_2_VERSION, 99, hello, 1, "SSL3content type #99, client hello"},
      // Key material: its name and nothing of its bytes.
      {TLS1_2_VERSION, 4097, secret, sizeof secret, "SSL3/TLS1 crypto-premaster"},
      {TLS1_2_VERSION, 4104, secret, sizeof secret, "SSL3/TLS1 crypto-fixed-IV"},
  };
  for (const auto& c : cases) EXPECT_EQ(network::tls::describe_msg(c.version, c.type, c.bytes, c.length), c.text);
}

// With the debug switch the contexts, engines and OpenSSL's callbacks describe their work.
TEST(TlsEngine, DebugLines) {
  // The body runs only where in_fresh_process returns true, in a process started with
  // KSTCSD_NETWORK_TLS_DEBUG=1.
  if (!kst_network_testing::in_fresh_process({"KSTCSD_NETWORK_TLS_DEBUG=1"})) return;
  kst_test::captured_lines log("CRIT,SSL:DEBUG3");
  {
    memory_pair pair{trusting(test_pki::instance().ca.certificate)->create("localhost"),
                     server_context(TLS1_3_VERSION)->create()};
    pair.handshake();
    pair.to_server("x");
  }
  std::string all;
  for (const std::string& line : log.lines()) all += line + "\n";
  // Fragments, not whole lines, because addresses and handshake details vary; each fragment must
  // occur somewhere in the joined log.
  for (const char* expected :
       {"SSL ERR Set SSL_VERIFY_PEER callback\n", "validate=yes certificates=1)\n", "SSL db0 Verify callback: preverify=1, depth=0, certificate:\n",
        "SSL db3 [TLSv1.3] output: SSL3 handshake, client hello, ", "SSL ERR Client side handshake rc=1\n",
        "SSL db3 Client implementation @0x", "SSL ERR Encrypt: encrypting 1 items of 1 bytes\n",
        "SSL ERR Mark SSL as shutdowned\n", "SSL ERR Deleted SSL client engine @0x", "SSL db3 TLS connect: "})
    EXPECT_NE(all.find(expected), std::string::npos) << expected;
  // Key material never shows more than its name.
  EXPECT_EQ(all.find("crypto-master, "), std::string::npos);
}

}  // namespace

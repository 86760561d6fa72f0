// The mailer against a real SMTP server on loopback (aiosmtpd): plain SMTP, STARTTLS and SMTPS
// with test certificates, logins, and what reaches the log.
#include "internet/mail/emailer.h"

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "log_lines.h"
#include "mail/message_text.h"
#include "network/exceptions/kinds.h"
#include "runtime/platform/platform.h"
#include "runtime/text/base64.h"
#include "smtp_server.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "tls_client_counters.h"

namespace {

using kst_internet_test::log_lines_t;
using kst_testing::smtp_server_t;

// Skips the test, giving the reason, when no SMTP test server can be started; the if-initializer
// keeps why local to the check.
#define REQUIRE_SMTP()                                                  \
  if (const std::string why = smtp_server_t::unavailable(); !why.empty()) GTEST_SKIP() << why

// The X-Mailer value the emailer is expected to write: a fixed banner followed by the platform's
// name and architecture.
std::string mailer_text() {
  const auto& platform = runtime::platform_t::base();
  return std::string("Kestrel Server REL-1200 Build 12.00.11.202103310 on ") + platform.name + "/" + platform.arch;
}

struct tls_peer_t {
  kst_testing::temp_dir_t dir;
  kst_testing::test_ca_t ca{"Mail Root"};
  kst_testing::key_pair_t pair;
  tls_peer_t() {
    kst_testing::cert_request_t request;
    request.common_name = "localhost";
    request.alt_names = {"IP:127.0.0.1"};
    // Members are built in declaration order, so dir and ca exist before the body issues the pair
    // and writes the CA file into dir.
    pair = ca.issue(request);
    kst_testing::write_file(dir / "ca.pem", ca.certificate());
  }
  std::string ca_file() const { return dir / "ca.pem"; }
};

TEST(Emailer, DeliversTheMessageAsBuilt) {
  REQUIRE_SMTP();
  smtp_server_t server;
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "log.txt", "line one\nline two\n");
  const std::string port = std::to_string(server.port());
  network::emailer_t mailer("alerts@example.test", "127.0.0.1", port.c_str(), "", "", false, true, true, false, false,
                            false, false, false, "", false, 10);
  // The subject holds non-ASCII UTF-8 bytes, so it is expected as an encoded word. The builder
  // adds a space after the header's colon and keeps the given one, so the expected header has two
  // spaces.
  mailer.send("Hello,\nthe update failed.\n", "Update \xE2\x80\x94 failed", {"X-Origin: derevoved"},
              {"admin@example.test", "ops@example.test"}, {{"log.txt", dir / "log.txt", "text/plain"}}, {});
  EXPECT_EQ(mailer.error, "");
  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from, "alerts@example.test");
  EXPECT_EQ(messages[0].to, (std::vector<std::string>{"admin@example.test", "ops@example.test"}));
  std::string log_b64;
  // The whole log file is expected base64 encoded; it is short enough to fit on one line.
  runtime::add_b64_encoded("line one\nline two\n", log_b64);
  // pieces_of lifts the boundary, message id and date from the received data, so the rest can be
  // compared byte for byte.
  const auto pieces = kst_internet_test::pieces_of(messages[0].data);
  EXPECT_EQ(messages[0].data,
            kst_internet_test::expected_message(
                pieces, "alerts@example.test", "admin@example.test, ops@example.test", mailer_text(),
                "Subject: =?UTF-8?B?VXBkYXRlIOKAlCBmYWlsZWQ=?=\r\n", "X-Origin:  derevoved\r\n",
                "Content-Type: text/plain; charset=UTF-8\r\n\r\nHello,\r\nthe update failed.\r\n",
                {{"text/plain", "filename=\"log.txt\"", log_b64 + "\r\n"}}));
}

TEST(Emailer, TlsAndLogins) {
  REQUIRE_SMTP();
  tls_peer_t tls;
  const struct {
    const char* what;
    bool smtps;
    bool plain, login;
  } cases[] = {{"STARTTLS, PLAIN", false, true, false}, {"STARTTLS, LOGIN", false, false, true},
               {"SMTPS, PLAIN or LOGIN", true, true, true}};
  for (const auto& c : cases) {
    // A fresh server for each case, requiring a login over SMTPS or STARTTLS with the issued
    // certificate.
    smtp_server_t server({.smtps = c.smtps, .starttls = !c.smtps, .certificate = tls.pair.certificate,
                          .key = tls.pair.key, .user = "mailer", .password = "m@il-s3cret"});
    const std::string port = std::to_string(server.port());
    // The sixth argument asks for STARTTLS exactly when the server is not SMTPS. The seventh and
    // eighth pass the case's PLAIN and LOGIN choices, and the twelfth its SMTPS choice.
    network::emailer_t mailer("alerts@example.test", "127.0.0.1", port.c_str(), "mailer", "m@il-s3cret", !c.smtps,
                              c.plain, c.login, false, false, false, c.smtps, true, tls.ca_file().c_str(), false, 10);
    mailer.send("body", "subject", {}, {"admin@example.test"}, {}, {});
    EXPECT_EQ(mailer.error, "") << c.what;
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    // The server records the user that logged in, which shows authentication took place.
    EXPECT_EQ(messages[0].login, "mailer") << c.what;
  }
  // A certificate of another authority, a wrong password: the send fails and says why.
  smtp_server_t server({.smtps = true, .user = "mailer", .password = "m@il-s3cret"});
  const std::string port = std::to_string(server.port());
  network::emailer_t stranger("a@example.test", "127.0.0.1", port.c_str(), "mailer", "m@il-s3cret", false, true, false,
                              false, false, false, true, true, tls.ca_file().c_str(), false, 10);
  stranger.send("body", "", {}, {"b@example.test"}, {}, {});
  EXPECT_EQ(stranger.error, "SSL peer certificate or SSH remote key was not OK");
  // Unlike stranger, this client passes false as the thirteenth argument and no CA file. The TLS
  // setup gets through, and only the password fails.
  network::emailer_t wrong("a@example.test", "127.0.0.1", port.c_str(), "mailer", "guess", false, true, false, false,
                           false, false, true, false, "", false, 10);
  wrong.send("body", "", {}, {"b@example.test"}, {}, {});
  EXPECT_EQ(wrong.error, "Login denied");
  // Neither failed send delivered anything.
  EXPECT_TRUE(server.messages().empty());
}

// The TLS set-up of each send is counted as a TLS client handshake, with its CPU time, while
// statistics are on, and not while they are off.
TEST(Emailer, TlsClientCountersWhileStatisticsAreOn) {
  REQUIRE_SMTP();
  tls_peer_t tls;
  smtp_server_t server({.smtps = true, .certificate = tls.pair.certificate, .key = tls.pair.key});
  const std::string port = std::to_string(server.port());
  // The mailer is built and destroyed inside the lambda, so the counted handshake belongs to this
  // single send.
  kst_internet_test::expect_one_counted_handshake([&] {
    network::emailer_t mailer("alerts@example.test", "127.0.0.1", port.c_str(), "", "", false, false, false, false,
                              false, false, true, true, tls.ca_file().c_str(), false, 10);
    mailer.send("body", "subject", {}, {"admin@example.test"}, {}, {});
    EXPECT_EQ(mailer.error, "");
  });
}

TEST(Emailer, ASuccessAfterAFailureReportsSuccess) {
  REQUIRE_SMTP();
  // Nothing listens on the held port until the server does, and nobody else takes it meanwhile.
  const kst_testing::held_tcp_port_t held;
  const std::string port_text = std::to_string(held.port());
  network::emailer_t mailer("a@example.test", "127.0.0.1", port_text.c_str(), "", "", false, false, false, false, false,
                            false, false, false, "", false, 10);
  // The first send finds nothing listening and leaves its error text.
  mailer.send("body", "first", {}, {"b@example.test"}, {}, {});
  EXPECT_EQ(mailer.error, "Couldn't connect to server");
  smtp_server_t server({.port = held.port()});
  // The same mailer then succeeds, and error must be cleared rather than keep the earlier text.
  mailer.send("body", "second", {}, {"b@example.test"}, {}, {});
  EXPECT_EQ(mailer.error, "");
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(Emailer, LoginSecretsNeverReachTheLog) {
  REQUIRE_SMTP();
  smtp_server_t server({.starttls = true, .user = "mailer", .password = "m@il-s3cret"});
  const std::string port = std::to_string(server.port());
  // Both PLAIN and LOGIN are tried, each with its own log capture.
  for (const bool plain : {true, false}) {
    // DEBUG3 on the EMAIL channel captures the protocol exchange, where credentials would
    // otherwise show.
    log_lines_t log("EMAIL:DEBUG3");
    {
      // Scoped so the mailer is gone before the log text is read.
      network::emailer_t mailer("alerts@example.test", "127.0.0.1", port.c_str(), "mailer", "m@il-s3cret", true, plain,
                                !plain, false, false, false, false, false, "", true, 10);
      mailer.send("body", "subject", {}, {"admin@example.test"}, {}, {});
      EXPECT_EQ(mailer.error, "");
    }
    std::string plain_b64, password_b64;
    // SASL PLAIN sends NUL, user, NUL, password in base64; the explicit length 19 (1 + 6 + 1 + 11)
    // keeps the embedded NULs.
    runtime::add_b64_encoded(runtime::lstr_t("\0mailer\0m@il-s3cret", 19), plain_b64);
    // LOGIN sends the password base64 encoded on its own line.
    runtime::add_b64_encoded("m@il-s3cret", password_b64);
    const std::string text = log.text();
    // None of the raw, PLAIN or LOGIN forms of the secret may appear.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(plain_b64), std::string::npos) << text;
    EXPECT_EQ(text.find(password_b64), std::string::npos) << text;
    // The AUTH command is logged exactly once, and the secret line only as asterisks.
    EXPECT_EQ(log.with(plain ? "bytes out 'AUTH PLAIN" : "bytes out 'AUTH LOGIN").size(), 1u) << text;
    EXPECT_FALSE(log.with("bytes out '********'").empty()) << text;
    EXPECT_FALSE(log.with("Got auth found 'PLAIN'").empty()) << text;
    EXPECT_EQ(log.with("mailer created").size(), 1u) << text;
  }
}

// A server written as an IPv6 literal, with or without brackets, is reached by the literal; so
// is one with a scope that names its interface, which is never looked up as a name. A scope that
// names no interface, and a malformed literal, fail at once.
TEST(Emailer, DeliversToAnIPv6Literal) {
  REQUIRE_SMTP();
  if (const std::string why = kst_testing::ipv6_loopback_unavailable(); !why.empty()) GTEST_SKIP() << why;
  smtp_server_t server({.ipv6 = true});
  const std::string port = std::to_string(server.port());
  // Each host gets its own mailer, because the address is taken at construction, where invalid
  // literals throw.
  const auto mailer_for = [&port](const char* host) {
    return network::emailer_t("alerts@example.test", host, port.c_str(), "", "", false, false, false, false, false,
                              false, false, false, "", false, 10);
  };
  // Bare, bracketed and %lo-scoped forms must all deliver.
  const char* const hosts[] = {"::1", "[::1]", "::1%lo", "[::1%lo]"};
  for (const char* host : hosts) {
    network::emailer_t mailer = mailer_for(host);
    mailer.send("body", host, {}, {"admin@example.test"}, {}, {});
    EXPECT_EQ(mailer.error, "") << host;
  }
  // One message arrives for each accepted form.
  EXPECT_EQ(server.messages().size(), std::size(hosts));

  // Each refused host must throw at construction with exactly this text.
  const std::pair<const char*, const char*> refused[] = {
      {"[::1%no-such-if9]", "no network interface is named \"no-such-if9\" (the scope of [::1%no-such-if9])"},
      {"[zz::1]", "unable to use mail server \"[zz::1]\" because of invalid IPv6 address"},
      {"::1%", "unable to use mail server \"::1%\" because of invalid IPv6 scope"},
  };
  for (const auto& [host, text] : refused) {
    try {
      // Construction alone must throw; reaching ADD_FAILURE means it did not.
      mailer_for(host);
      ADD_FAILURE() << host;
    } catch (const exceptions_namespace::network_exception::shell& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// The .invalid top-level domain never resolves, so construction throws a network error; only a
// non-empty message is required.
TEST(Emailer, AHostThatDoesNotResolve) {
  try {
    network::emailer_t mailer("a@example.test", "mail.invalid", "25", "", "", false, false, false, false, false, false,
                              false, false, "", false, 10);
    ADD_FAILURE();
  } catch (const exceptions_namespace::network_exception::shell& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

}  // namespace

// The server certificate policy against nginx serving certificates made by the test: each mode
// accepts and refuses as it should, a refusal is the TLS exception kind, and a TLS session is
// taken up again only by a client of the same policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "internet/module/tunables.h"
#include "log_lines.h"
#include "network/exceptions/kinds.h"
#include "nginx.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "tls_client_counters.h"

namespace {

using kst_internet_test::log_lines_t;
using kst_testing::cert_request_t;
using kst_testing::key_pair_t;
using kst_testing::test_ca_t;

cert_request_t request(const char* organisation, std::vector<std::string> names, long serial) {
  cert_request_t r;
  r.common_name = "localhost";
  r.organisation = organisation;
  r.alt_names = std::move(names);
  r.serial = serial;
  return r;
}

struct pki_t {
  kst_testing::temp_dir_t dir{"kst-pki"};
  test_ca_t ca{"Test Root"};
  test_ca_t other_ca{"Other Root"};
  key_pair_t leaf = ca.issue(request("Kestrel Test", {"DNS:localhost", "IP:127.0.0.1"}, 2));
  key_pair_t wrong_host = ca.issue(request("Kestrel Test", {"DNS:elsewhere.test"}, 3));
  key_pair_t self_signed = test_ca_t::self_signed(request("", {"IP:127.0.0.1"}, 4));

  pki_t() {
    kst_testing::write_file(dir / "ca.pem", ca.certificate());
    kst_testing::write_file(dir / "other.pem", other_ca.certificate());
    kst_testing::write_file(dir / "leaf.pem", leaf.certificate);
    kst_testing::write_file(dir / "self.pem", self_signed.certificate);
    kst_testing::write_file(dir / "revoked.crl", ca.revocation_list({2}));
    kst_testing::write_file(dir / "clean.crl", ca.revocation_list({99}));
  }
};

TEST(CertPolicy, EachModeAcceptsAndRefusesAsItShould) {
  pki_t pki;
  kst_testing::temp_dir_t root;
  kst_testing::write_file(root / "f", "secure content");
  kst_testing::nginx_t leaf({.root = root.path(), .tls = true, .certificate = pki.leaf.certificate + pki.ca.certificate(),
                             .key = pki.leaf.key});
  kst_testing::nginx_t wrong_host({.root = root.path(), .tls = true, .certificate = pki.wrong_host.certificate,
                                   .key = pki.wrong_host.key});
  kst_testing::nginx_t self_signed({.root = root.path(), .tls = true, .certificate = pki.self_signed.certificate,
                                    .key = pki.self_signed.key});
  using network::cert_mode_t;
  const struct {
    const char* what;
    const kst_testing::nginx_t& server;
    cert_mode_t mode;
    std::string ca_file, crl_file;
    bool accepted;
    const char* log;
  } cases[] = {
      {"any, self-signed", self_signed, cert_mode_t::any, "", "", true,
       "Accepting server \"https://127.0.0.1:*\" certificate \"ORG=;CN=localhost\" without verification"},
      {"valid, chain verifies", leaf, cert_mode_t::valid, pki.dir / "ca.pem", "", true,
       "Certificate \"ORG=Kestrel Test;CN=localhost\" for \"https://127.0.0.1:*\" accepted (verified successfully)"},
      {"custom, chain verifies", leaf, cert_mode_t::custom, pki.dir / "ca.pem", pki.dir / "clean.crl", true,
       "accepted (verified successfully)"},
      {"valid, another authority", leaf, cert_mode_t::valid, pki.dir / "other.pem", "", false,
       "is invalid (x509 error: self-signed certificate in certificate chain)"},
      {"valid, revoked", leaf, cert_mode_t::valid, pki.dir / "ca.pem", pki.dir / "revoked.crl", false,
       "is invalid (x509 error: certificate revoked)"},
      {"valid, another host", wrong_host, cert_mode_t::valid, pki.dir / "ca.pem", "", false,
       "is invalid (x509 error: IP address mismatch)"},
      {"custom, self-signed", self_signed, cert_mode_t::custom, pki.dir / "ca.pem", "", false,
       "is invalid (x509 error: self-signed certificate)"},
      {"kestrel, the server's own certificate", leaf, cert_mode_t::kestrel, pki.dir / "leaf.pem", "", true,
       "accepted (full equivalence with item #0)"},
      {"kestrel, only the authority", leaf, cert_mode_t::kestrel, pki.dir / "ca.pem", "", false,
       "is rejected because of there are no one equivalent matched certificate"},
      {"kestrel, a self-signed server", self_signed, cert_mode_t::kestrel, pki.dir / "self.pem", "", true,
       "accepted (full equivalence with item #0)"},
  };
  for (const auto& c : cases) {
    log_lines_t log("cURL:DEBUG3");
    network::http_t client({}, nullptr, 0);
    client.use_proto(network::net_proto::https);
    client.max_retry(1);
    client.ssl_mode(c.mode, c.ca_file.c_str(), c.crl_file.c_str());
    network::http_string_writer_t body;
    try {
      client.talk(body, c.server.address(), "f");
      EXPECT_TRUE(c.accepted) << c.what;
      EXPECT_EQ(body.data, "secure content") << c.what;
    } catch (const exceptions_namespace::SSL_exception::shell& e) {
      EXPECT_FALSE(c.accepted) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("failed to perform \"HTTPS\" client operation"), std::string::npos)
          << e.what();
    }
    // The server is named with its port, which changes from run to run.
    std::string expected = c.log;
    const std::size_t star = expected.find('*');
    if (star != std::string::npos) expected.replace(star, 1, std::to_string(c.server.port()));
    EXPECT_EQ(log.with(expected).size(), 1u) << c.what << "\n" << log.text();
  }
}

// A client of each certificate policy, and whether it accepts the leaf's server when it is
// alone.
struct policy_client_t {
  const char* what;
  network::cert_mode_t mode;
  std::string ca_file, crl_file;
  bool accepted;
};

std::vector<policy_client_t> policy_clients(const pki_t& pki) {
  using network::cert_mode_t;
  return {
      {"any", cert_mode_t::any, "", "", true},
      {"valid", cert_mode_t::valid, pki.dir / "ca.pem", "", true},
      {"valid, another authority", cert_mode_t::valid, pki.dir / "other.pem", "", false},
      {"valid, revoked", cert_mode_t::valid, pki.dir / "ca.pem", pki.dir / "revoked.crl", false},
      {"custom", cert_mode_t::custom, pki.dir / "ca.pem", "", true},
      {"custom, a clean list", cert_mode_t::custom, pki.dir / "ca.pem", pki.dir / "clean.crl", true},
      {"valid, the leaf", cert_mode_t::valid, pki.dir / "leaf.pem", "", true},
      {"kestrel, the leaf", cert_mode_t::kestrel, pki.dir / "leaf.pem", "", true},
      {"kestrel, the authority", cert_mode_t::kestrel, pki.dir / "ca.pem", "", false},
  };
}

// The leaf's server over HTTP/1.1 (over HTTP/2 this nginx takes up no session of these clients
// at all) with a session cache; the body of "/f" tells whether the server took up a session:
// "r", or "." after a full handshake.
kst_testing::nginx_options_t resuming_server(const pki_t& pki, const std::string& root, const char* version) {
  return {.root = root, .tls = true, .http2 = false, .certificate = pki.leaf.certificate + pki.ca.certificate(),
          .key = pki.leaf.key,
          .server_directives = std::string("ssl_protocols ") + version +
                               ";\nssl_session_cache shared:kst:1m;\n"
                               "location = /f { return 200 \"$ssl_session_reused\"; }"};
}

// The clients of one process share their TLS sessions, and a session taken up again skips the
// server's certificate and its check. Whichever client came first, each client gets the verdict
// it gets alone, and clients of one policy still share their sessions, over TLS 1.2 and
// TLS 1.3. Each pair runs in a process of its own.
TEST(CertPolicy, ASessionIsTakenUpOnlyUnderTheSamePolicy) {
  pki_t pki;
  kst_testing::temp_dir_t root;
  const std::vector<policy_client_t> clients = policy_clients(pki);
  const auto verdict = [](bool accepted, bool resumed) {
    return accepted ? std::string("accepted 200 ") + (resumed ? "r" : ".") : std::string("refused");
  };
  for (const char* version : {"TLSv1.2", "TLSv1.3"}) {
    kst_testing::nginx_t server(resuming_server(pki, root.path(), version));
    for (const policy_client_t& first : clients) {
      for (const policy_client_t& second : clients) {
        SCOPED_TRACE(std::string(version) + ": " + first.what + ", then " + second.what);
        kst_testing::temp_dir_t out;
        kst_testing::child_process_t::options_t options;
        options.output_file = out / "log";
        std::vector<std::string> argv = {KST_INTERNET_TLS_CLIENTS_PROBE, out / "out", server.address(), "f"};
        for (const policy_client_t* c : {&first, &second}) {
          argv.push_back(network::cert_mode(c->mode) + "," + c->ca_file + "," + c->crl_file);
        }
        kst_testing::child_process_t probe(argv, options);
        ASSERT_EQ(probe.wait(), 0) << kst_testing::read_file(out / "log");
        const bool same = &first == &second;
        EXPECT_EQ(kst_testing::read_file(out / "out"),
                  verdict(first.accepted, false) + "\n" + verdict(second.accepted, same && first.accepted) + "\n");
      }
    }
  }
}

// One client whose policy changes between two requests to the same server: the connection of
// the first is not taken up by the second, which gets the verdict it gets alone.
TEST(CertPolicy, AClientWhosePolicyChangesConnectsAgain) {
  pki_t pki;
  kst_testing::temp_dir_t root;
  kst_testing::nginx_t server(resuming_server(pki, root.path(), "TLSv1.3"));
  const std::vector<policy_client_t> clients = policy_clients(pki);
  for (const policy_client_t& first : clients) {
    for (const policy_client_t& second : clients) {
      SCOPED_TRACE(std::string(first.what) + ", then " + second.what);
      network::http_t client({}, nullptr, 0);
      client.use_proto(network::net_proto::https);
      client.max_retry(1);
      for (const policy_client_t* c : {&first, &second}) {
        client.ssl_mode(c->mode, c->ca_file.c_str(), c->crl_file.c_str());
        network::http_string_writer_t body;
        bool accepted = true;
        try {
          client.talk(body, server.address(), "f");
        } catch (const exceptions_namespace::SSL_exception::shell&) {
          accepted = false;
        }
        EXPECT_EQ(accepted, c->accepted) << c->what;
      }
    }
  }
}

// The TLS set-up of each connection is counted as a TLS client handshake, and it and the
// certificate check add their CPU time, while statistics are on, and not while they are off.
TEST(CertPolicy, TlsClientCountersWhileStatisticsAreOn) {
  pki_t pki;
  kst_testing::temp_dir_t root;
  kst_testing::write_file(root / "f", "x");
  kst_testing::nginx_t server({.root = root.path(), .tls = true,
                               .certificate = pki.leaf.certificate + pki.ca.certificate(), .key = pki.leaf.key});
  kst_internet_test::expect_one_counted_handshake([&] {
    // A client of its own: a connection of its own.
    network::http_t client({}, nullptr, 0);
    client.use_proto(network::net_proto::https);
    client.ssl_mode(network::cert_mode_t::valid, (pki.dir / "ca.pem").c_str(), nullptr);
    network::http_string_writer_t body;
    client.talk(body, server.address(), "f");
    EXPECT_EQ(body.data, "x");
  });
}

TEST(CertPolicy, AMissingRevocationListIsAnError) {
  pki_t pki;
  kst_testing::temp_dir_t root;
  kst_testing::write_file(root / "f", "x");
  kst_testing::nginx_t server({.root = root.path(), .tls = true,
                               .certificate = pki.leaf.certificate + pki.ca.certificate(), .key = pki.leaf.key});
  for (const auto mode : {network::cert_mode_t::valid, network::cert_mode_t::custom, network::cert_mode_t::kestrel}) {
    network::http_t client({}, nullptr, 0);
    client.use_proto(network::net_proto::https);
    client.max_retry(1);
    const std::string bundle = pki.dir / (mode == network::cert_mode_t::kestrel ? "leaf.pem" : "ca.pem");
    client.ssl_mode(mode, bundle.c_str(), (pki.dir / "missing.crl").c_str());
    network::http_string_writer_t body;
    if (mode == network::cert_mode_t::kestrel) {
      // Pinning the certificate itself needs no revocation list.
      client.talk(body, server.address(), "f");
      EXPECT_EQ(body.data, "x");
      continue;
    }
    try {
      client.talk(body, server.address(), "f");
      ADD_FAILURE();
    } catch (const exceptions_namespace::SSL_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), "failed to perform \"HTTPS\" client operation because of certificate "
                                       "revocation list \"" + (pki.dir / "missing.crl") + "\" is not a readable file");
    }
  }
}

TEST(CertPolicy, ListsTheCertificatesWhenAsked) {
  pki_t pki;
  kst_testing::temp_dir_t root;
  kst_testing::write_file(root / "f", "x");
  kst_testing::nginx_t server({.root = root.path(), .tls = true, .certificate = pki.leaf.certificate,
                               .key = pki.leaf.key});
  const bool x509 = network::http::debug::g_debug_x509_flag;
  network::http::debug::g_debug_x509_flag = true;
  log_lines_t log("cURL:DEBUG3");
  network::http_t client({}, nullptr, 0);
  client.use_proto(network::net_proto::https);
  client.ssl_mode(network::cert_mode_t::kestrel, (pki.dir / "leaf.pem").c_str(), nullptr);
  network::http_string_writer_t body;
  client.talk(body, server.address(), "f");
  network::http::debug::g_debug_x509_flag = x509;
  EXPECT_EQ(log.with("Verifing certificate, mode 'kestrel'").size(), 1u) << log.text();
  EXPECT_EQ(log.with("Trusted certificate list (1)").size(), 1u) << log.text();
  EXPECT_EQ(log.with("  Certificate #0").size(), 1u) << log.text();
  EXPECT_EQ(log.with("Subject: O=Kestrel Test, CN=localhost").size(), 2u) << log.text();
}

}  // namespace

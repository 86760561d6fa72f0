// The engines against two independent TLS stacks on loopback: OpenSSL's s_server and s_client,
// and GnuTLS's gnutls-serv and gnutls-cli.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "tls/drive.h"
#include "tls/pki.h"
#include "tls_peers.h"

namespace {

using kst_testing::tls_server_t;
using kst_tls_testing::tcp_connection;
using kst_tls_testing::test_pki;
using network::tls::certificate_list_t;
using network::tls::context;

using kind_t = tls_server_t::kind_t;

const char* name_of(kind_t kind) { return kind == kind_t::openssl ? "openssl" : "gnutls"; }

// What s_server (each line reversed) or gnutls-serv (as it is) answers to a line.
std::string answer_to(kind_t kind, const std::string& line) {
  // For s_server the trailing newline is dropped, the rest reversed and a newline appended:
  // "abc\n" gives "cba\n".
  return kind == kind_t::openssl ? std::string(line.rbegin() + 1, line.rend()) + "\n" : line;
}

// rfind from position 0 can only match at the start, so this tests the prefix without searching
// the rest.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TlsPeers, ClientEngineAgainstServers) {
  const test_pki& pki = test_pki::instance();
  const context::shared trusted = context::client(context::shared(), certificate_list_t{pki.ca.certificate}, "");
  const context::shared unrelated =
      context::client(context::shared(), certificate_list_t{pki.unrelated.certificate}, "");
  // Each case pairs a server certificate with a client context, and accepted says whether the
  // handshake should succeed; the loops run a case only against a server showing its certificate.
  const struct {
    const char* name;
    bool expired;             // the server shows the expired certificate
    const context::shared* client;  // null: a client that checks nothing
    bool accepted;
  } cases[] = {
      {"issued by the trusted CA", false, &trusted, true},
      {"issued by another CA", false, &unrelated, false},
      {"expired", true, &trusted, false},
      {"unchecked", false, nullptr, true},
      {"expired, unchecked", true, nullptr, true},
  };
  for (const kind_t kind : {kind_t::openssl, kind_t::gnutls}) {
    for (const char* version : {"1.2", "1.3"}) {
      for (const bool expired : {false, true}) {
        const kst_tls_testing::server_files& files = expired ? pki.expired : pki.good;
        // One server per kind, version and certificate, shared by every case whose `expired`
        // matches.
        const tls_server_t server(kind, {files.certificate, files.key, version, {}});
        // Every unchecked run has a context of its own, so its first connection is new.
        const context::shared unchecked = context::client("");
        for (const auto& c : cases) {
          if (c.expired != expired) continue;
          SCOPED_TRACE(std::string(name_of(kind)) + " TLS " + version + ": " + c.name);
          const context::shared& client = c.client != nullptr ? *c.client : unchecked;
          // Twice: the second connection resumes the session of the first.
          for (const bool again : {false, true}) {
            // A refused first connection leaves no session to resume, so the second attempt is
            // skipped.
            if (again && !c.accepted) break;
            tcp_connection connection(server.port());
            const network::tls::engine::shared tls = client->create("localhost");
            // true marks this engine as the client side; the server test passes false.
            connection.handshake(*tls, true);
            EXPECT_EQ(tls->handshake_done(), c.accepted) << server.output();
            EXPECT_EQ(tls->handshake_fail(), !c.accepted);
            EXPECT_EQ(tls->invalid_certificate(), !c.accepted);
            if (!c.accepted) continue;
            const std::string cipher = tls->used_cipher();
            EXPECT_TRUE(starts_with(cipher, std::string("TLSv") + version + "/")) << cipher;
            // The part from the last '/' on is "/new" or "/reused".
            EXPECT_EQ(cipher.substr(cipher.rfind('/')), again ? "/reused" : "/new") << cipher;
            const std::string line = "hello over TLS\n";
            // Both servers answer with as many bytes as they read, so line.size() bytes are
            // awaited.
            EXPECT_EQ(connection.exchange(*tls, line, line.size()), answer_to(kind, line));
          }
        }
      }
    }
  }
}

// A listening socket on 127.0.0.1 and a free port.
class listener {
 public:
  // The zeroed sin_port asks the kernel for any free port, which getsockname reads back into
  // `address`; any failing step throws.
  listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("unable to listen");
    port_ = ntohs(address.sin_port);
  }
  ~listener() { ::close(fd_); }
  unsigned short port() const { return port_; }
  // The next connection, or -1 when none comes within 20 seconds.
  int accept() {
    pollfd p{fd_, POLLIN, 0};
    // poll waits up to 20000 ms, so a client that never connects cannot block the thread forever;
    // a timeout or a poll error gives -1.
    return ::poll(&p, 1, 20000) == 1 ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }

 private:
  int fd_;
  unsigned short port_ = 0;
};

TEST(TlsPeers, ServerEngineAgainstClients) {
  const test_pki& pki = test_pki::instance();
  const context::shared server = context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  for (const kind_t kind : {kind_t::openssl, kind_t::gnutls}) {
    for (const char* version : {"1.2", "1.3"}) {
      SCOPED_TRACE(std::string(name_of(kind)) + " TLS " + version);
      listener listening;
      std::string cipher, received;
      // One connection: a line in, "echo: " and the line out, the close notification, the end.
      std::thread serve([&] {
        const int fd = listening.accept();
        // An early return leaves cipher and received empty, and the checks after the join report
        // that.
        if (fd < 0) return;
        tcp_connection connection(fd);
        const network::tls::engine::shared tls = server->create();
        connection.handshake(*tls, false);
        if (!tls->handshake_done()) return;
        cipher = tls->used_cipher();
        // Nothing to send and at least 1 byte expected: this reads the client's line.
        received = connection.exchange(*tls, "", 1);
        connection.send(kst_tls_testing::encrypted(*tls, "echo: " + received));
        tls->shutdown();
        network::request_queue notify;
        tls->pending_send(notify, network::tls::engine::Shutdown);
        connection.send(kst_tls_testing::take_bytes(notify));
      });
      const kst_testing::tls_client_result_t client =
          kst_testing::run_tls_client(kind, listening.port(), "a line\n", {"", "", version, {}});
      serve.join();
      EXPECT_EQ(received, "a line\n") << client.output;
      EXPECT_NE(client.output.find("echo: a line\n"), std::string::npos) << client.output;
      EXPECT_TRUE(starts_with(cipher, std::string("TLSv") + version + "/")) << cipher;
    }
  }
}

}  // namespace

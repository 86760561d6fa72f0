/*
 * Tests the blocking client_t against OpenSSL's s_server on loopback. By default the client
 * refuses the test CA. A subclass whose verify hook returns 1 connects and exchanges a line, and
 * after the server goes away, reads and writes report errors. Making a client performs the
 * connection and raises SSL_exception on failure; failure_on turns that exception into its
 * message.
 */
#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"
#include "network/tls/simple_client.h"
#include "temp_dir.h"
#include "tls/drive.h"
#include "tls/pki.h"
#include "tls_peers.h"

namespace {

using kst_testing::tls_server_t;
using kst_tls_testing::tcp_connection;
using kst_tls_testing::test_pki;
using network::tls::ssl::simple::client_t;

// A client that takes any server, and counts how often it was asked.
class accepting_client : public client_t {
 public:
  // deferred_connect_t keeps the base constructor from connecting, and connect() runs here, where
  // the cert_verify_callback override is in effect; a virtual call from the base constructor would
  // reach only the base version.
  explicit accepting_client(int socket) : client_t(socket, deferred_connect_t()) { connect(); }

  // Counts each call and returns 1, accepting whatever certificate it is asked about.
  int cert_verify_callback(x509_store_ctx_st*) override {
    ++asked;
    return 1;
  }

  int asked = 0;
};

// The text of the SSL_exception that making a client on `fd` raises.
template <class Client>
std::string failure_on(int fd) {
  // The client is made and destroyed inside the try; the result is "" when that does not throw.
  try {
    Client client(fd);
  } catch (const exceptions_namespace::SSL_exception::shell& e) {
    return e.what();
  }
  return "";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TlsSimpleClient, TheVerifyHookDecides) {
  const test_pki& pki = test_pki::instance();
  std::optional<tls_server_t> server(std::in_place, tls_server_t::kind_t::openssl,
                                     kst_testing::tls_peer_options_t{pki.good.certificate, pki.good.key, "1.3", {}});

  // The test CA is not among the system's trusted certificates.
  {
    tcp_connection connection(server->port());
    const std::string failure = failure_on<client_t>(connection.fd());
    EXPECT_TRUE(starts_with(failure, "unable to establish SSL session because of ")) << failure;
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  }

  tcp_connection connection(server->port());
  accepting_client client(connection.fd());
  EXPECT_EQ(client.asked, 1);
  EXPECT_EQ(client.used_cipher(), "TLSv1.3/TLS_AES_256_GCM_SHA384/new");
  EXPECT_EQ(client.last_error(), "");
  const std::string line = "ping\n";
  // write returns the number of bytes written, 5 here.
  EXPECT_EQ(client.write(line.data(), static_cast<unsigned>(line.size())), 5);
  char buffer[64];
  std::string answer;
  // Reads loop because the answer can arrive in pieces.
  while (answer.size() < 5) {
    const int n = client.read(buffer, sizeof buffer);
    ASSERT_GT(n, 0) << client.last_error();
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer, "gnip\n");

  // The server goes: reads end with a reason, and writes fail without a signal ending the
  // process.
  server.reset();
  EXPECT_LE(client.read(buffer, sizeof buffer), 0);
  const std::string reason = client.last_error();
  EXPECT_NE(reason, "");
  int result = 1;
  // Writes can still succeed for a while after the peer goes, so up to 100 are tried until one
  // returns 0 or less.
  for (int i = 0; i < 100 && result > 0; ++i) result = client.write(line.data(), static_cast<unsigned>(line.size()));
  EXPECT_LE(result, 0);
  EXPECT_NE(client.last_error(), "");
}

TEST(TlsSimpleClient, NoConnectionToMake) {
  // Not a socket.
  kst_testing::temp_dir_t dir("kst-tls-simple");
  // A regular file is not a socket, so the handshake cannot start.
  const int file = ::open((dir / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(starts_with(failure_on<accepting_client>(file), "unable to establish SSL session because of "));
  ::close(file);

  // A server that closes the connection during the handshake.
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  ASSERT_EQ(::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // closer accepts, reads up to 512 bytes of the client's hello and closes, so the handshake ends
  // without any reply from a server.
  std::thread closer([&] {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    char hello[512];
    (void)::recv(fd, hello, sizeof hello, 0);
    ::close(fd);
  });
  tcp_connection connection(ntohs(address.sin_port));
  const std::string failure = failure_on<accepting_client>(connection.fd());
  closer.join();
  ::close(listen_fd);
  EXPECT_TRUE(starts_with(failure, "unable to establish SSL session because of ")) << failure;
}

}  // namespace

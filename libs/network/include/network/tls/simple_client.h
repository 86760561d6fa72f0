// A small blocking TLS client over a socket the caller has connected: OpenSSL reads and writes
// the descriptor itself. The server's chain is checked by cert_verify_callback, which checks it
// against the system's trusted certificates; a derived class may accept more.
//
//   network::tls::ssl::simple::client_t tls(fd);     // connected, or throws SSL_exception
//   tls.write(request.data(), request.size());
//
// The descriptor stays the caller's: it is neither shut down nor closed. One thread at a time.
// TLS 1.2 and later, with OpenSSL 3's SSL_OP_ALL (without SSL_OP_LEGACY_SERVER_CONNECT): a
// TLS 1.2 server without secure renegotiation is refused.
#pragma once

#include <memory>
#include <string>

extern "C" {
struct x509_store_ctx_st;
}

namespace network::tls::ssl::simple {

class client_t {
 public:
  // Makes the TLS connection on the descriptor; SSL_exception when it fails.
  explicit client_t(int socket);
  virtual ~client_t();
  client_t(const client_t&) = delete;
  client_t& operator=(const client_t&) = delete;

  // SSL_read's and SSL_write's results; a result of 0 or less leaves its reason in last_error.
  int read(char* buffer, unsigned length);
  int write(const char* buffer, unsigned length);
  // The reason of the last failure; kept after later successes.
  std::string last_error() const;
  // Protocol, cipher and "new" or "reused" joined by "/".
  std::string used_cipher() const;

  // Decides on the server's chain: 1 accepts it. The base checks it against the system's
  // trusted certificates (X509_verify_cert).
  virtual int cert_verify_callback(x509_store_ctx_st* store);

  class impl;

 protected:
  // A derived class that overrides cert_verify_callback makes the client with this
  // constructor and calls connect() at the end of its own: the handshake then reaches its
  // override, which it would not while the base is still being made.
  struct deferred_connect_t {};
  client_t(int socket, deferred_connect_t);
  // Makes the TLS connection; SSL_exception when it fails.
  void connect();

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace network::tls::ssl::simple

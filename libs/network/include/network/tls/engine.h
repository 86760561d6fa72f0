// The TLS engine of one connection. It runs TLS over memory, never over a socket: records that
// arrived go into decrypt, which gives the plain data and the records to send back (handshake
// messages, alerts); plain data to send goes into encrypt, which gives records. An engine is
// made by its context (context.h) and keeps the context alive.
//
// The receive path (decrypt, handshake, pending_send) and the send path (encrypt) may run on
// different threads: every operation but ssl() takes the engine's lock.
#pragma once

#include <memory>
#include <string>

#include "runtime/stats/atomic.h"

extern "C" {
struct ssl_st;
}

namespace network {
class request_queue;
}

namespace network::tls {

class engine : public std::enable_shared_from_this<engine> {
 public:
  using shared = std::shared_ptr<engine>;

  // Labels of the debug lines of pending_send.
  enum pending_reason_t { Decrypt = 0, Handshake = 1, Encrypt = 2, Shutdown = 3 };

  virtual ~engine();
  // Protocol, cipher and "new" or "reused" joined by "/", as ssl_proto writes them.
  virtual std::string used_cipher() const = 0;
  virtual ssl_st* ssl() const = 0;
  // One handshake step; a server whose handshake fails raises SSL_exception, or
  // SSL_invalid_certificate_exception when the client refused its certificate.
  virtual void handshake() = 0;
  // Puts the close notification into the records to send (pending_send).
  virtual void shutdown() = 0;
  // Encrypts the plain requests (each is destroyed once written) into records appended to `out`.
  virtual void encrypt(network::request_queue& plain, network::request_queue& out) = 0;
  // Reads the records of `in` (each request is destroyed once read), appends the plain data to
  // `plain` and the records to send to `out`. Handshake steps run inside as the records ask.
  virtual void decrypt(network::request_queue& in, network::request_queue& plain, network::request_queue& out) = 0;
  // Moves the records waiting to be sent into `out`.
  virtual void pending_send(network::request_queue& out, pending_reason_t reason) = 0;
  virtual bool handshake_done() const = 0;
  virtual bool handshake_fail() const = 0;
  // The handshake failed over a certificate: the server's (client side) or the client refused
  // ours (server side).
  virtual bool invalid_certificate() const = 0;
  // The peer has sent its close notification: nothing more will come, and the connection can
  // be ended.
  virtual bool peer_closed() const = 0;

 protected:
  engine() = default;
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;
};

// Appends "<protocol>/<cipher>/<new|reused>" of a connection ("(undef)" for what is missing);
// a null connection leaves `out` as it is.
void ssl_proto(std::string& out, ssl_st* ssl);

}  // namespace network::tls

namespace network::tls::stat {
// Calls, bytes given (plain bytes to encrypt, record bytes to decrypt) and thread CPU time in
// 10-ns ticks; counted only while statistics are on.
namespace encrypt {
extern runtime::atomic::value64u_t calls;
extern runtime::atomic::value64u_t size;
extern runtime::atomic::value64u_t time;
}  // namespace encrypt
namespace decrypt {
extern runtime::atomic::value64u_t calls;
extern runtime::atomic::value64u_t size;
extern runtime::atomic::value64u_t time;
}  // namespace decrypt
}  // namespace network::tls::stat

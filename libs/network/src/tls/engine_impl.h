// The engines behind network::tls::engine: the part both sides share (the SSL object over the
// two memory BIOs, the lock, the flags) and the client and server handshakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/tls/engine.h"
#include "runtime/sync/spinlock.h"
#include "runtime/text/lstr.h"

extern "C" {
struct bio_st;
}

namespace network::tls {

class context;

namespace impl::client {
class context;
}
namespace impl::server {
class context;
}

namespace common {

class engine : public tls::engine {
 public:
  ~engine() override;

  std::string used_cipher() const override;
  ssl_st* ssl() const override { return ssl_; }
  void handshake() override;
  void shutdown() override;
  void encrypt(network::request_queue& plain, network::request_queue& out) override;
  void decrypt(network::request_queue& in, network::request_queue& plain, network::request_queue& out) override;
  void pending_send(network::request_queue& out, pending_reason_t reason) override;
  bool handshake_done() const override;
  bool handshake_fail() const override;
  bool invalid_certificate() const override;
  bool peer_closed() const override;

  // "Decrypt", "Handshake", "Encrypt", "Shutdown", or "#" and the number.
  static std::string reason_name(int reason);

 protected:
  explicit engine(std::shared_ptr<const tls::context> owner);
  // Makes the SSL object over the two BIOs, in connect or accept state.
  void init_ssl(bool client);
  // One handshake step; the engine lock is held.
  virtual void handshake_impl() = 0;
  // After a handshake step `rc` that did not establish the connection: whether the step only
  // waits for more records (debug lines say which); false when the handshake failed.
  bool step_waits(int rc, const char* not_established) const;

  mutable runtime::syncers::spinlock lock_;
  const std::shared_ptr<const tls::context> context_;
  ssl_st* ssl_ = nullptr;
  bio_st* input_ = nullptr;
  bio_st* output_ = nullptr;
  bool shutdown_called_ = false;
  bool handshake_failed_ = false;
  bool invalid_certificate_ = false;
  bool peer_closed_ = false;

 private:
  // Moves the collected records into a request appended to `out`; whether there were any.
  bool take_output(network::request_queue& out);
  // pending_send with the lock held.
  void pending_send_locked(network::request_queue& out, int reason);
  // One SSL_read of at most `limit` bytes (0xFFFFFFFF: 8192) into a request appended to
  // `plain`; the bytes read.
  std::uint32_t read_step(std::uint32_t limit, network::request_queue& plain);
  // A handshake step while the handshake runs, else read_step; the bytes read.
  std::uint32_t read_plain(std::uint32_t limit, network::request_queue& plain);
};

}  // namespace common

namespace client {

class engine final : public common::engine {
 public:
  engine(std::shared_ptr<const impl::client::context> owner, const runtime::lstr_t& peer);
  ~engine() override;

 private:
  void handshake_impl() override;
  // Keeps the established session in the context for the next connection.
  void save_session();

  const std::shared_ptr<const impl::client::context> client_context_;
};

}  // namespace client

namespace server {

class engine final : public common::engine {
 public:
  explicit engine(std::shared_ptr<const impl::server::context> owner);
  ~engine() override;

 private:
  void handshake_impl() override;
};

}  // namespace server

}  // namespace network::tls

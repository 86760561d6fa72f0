// The contexts behind network::tls::context: the part every context shares (its SSL_CTX and
// cipher list), the client context with its trusted certificates and saved session, and the
// server context.
#pragma once

#include <memory>
#include <string>

#include "network/tls/context.h"
#include "runtime/sync/spinlock.h"

extern "C" {
struct ssl_session_st;
}

namespace network::tls {

namespace common {

class context : public tls::context {
 public:
  ~context() override;
  ssl_ctx_st* ctx() const override { return ctx_; }
  const std::string& cipher_list() const override { return cipher_list_; }

 protected:
  // Takes a fresh SSL_CTX over (SSL_exception "unable to create SSL context because of %s"
  // when it is null): at least TLS 1.2.
  explicit context(ssl_ctx_st* fresh);
  // What clients and servers share: the key exchange group, options, modes and (with the
  // debug switch) the logging callbacks.
  void setup();
  // The last step of every construction.
  void set_cipher_list(const runtime::lstr_t& list);

 private:
  ssl_ctx_st* ctx_;
  std::string cipher_list_;
};

}  // namespace common

namespace impl::client {

class context final : public common::context {
 public:
  context(bool validate, const certificate_list_t& trusted, const runtime::lstr_t& cipher_list);
  ~context() override;

  std::shared_ptr<engine> create() const override;
  std::shared_ptr<engine> create(const runtime::lstr_t& peer) const override;
  const certificate_list_t& certificates() const override { return certificates_; }

  // Whether the context checks the server at all.
  bool validates() const noexcept;

  // The engines' access to the saved session: attach it to a new connection, or keep the
  // session of an established one (reference taken by the caller, handed over here).
  void attach_session(ssl_st* ssl) const;
  void save_session(ssl_session_st* session) const;
  // Writes the notice that a connection by address is checked by its chain alone, once.
  void notice_unnamed_peer(const char* peer) const;

 private:
  mutable runtime::syncers::spinlock lock_;
  mutable ssl_session_st* session_ = nullptr;
  mutable bool noticed_ = false;
  certificate_list_t certificates_;
};

}  // namespace impl::client

namespace impl::server {

class context final : public common::context {
 public:
  // From a certificate chain file and a key file.
  context(const char* certificate_file, const char* key_file, const runtime::lstr_t& session_id_context,
          const runtime::lstr_t& ticket_key, const runtime::lstr_t& cipher_list);
  // From certificate and key objects.
  context(const runtime::security::gost_certificate_t& certificate, const runtime::security::gost_signature_t& key,
          const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key,
          const runtime::lstr_t& cipher_list);
  ~context() override;

  std::shared_ptr<engine> create() const override;
  std::shared_ptr<engine> create(const runtime::lstr_t& peer) const override;

 private:
  void setup_sessions(const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key);
  void use_key_file(const char* path);
  void use_key(const runtime::security::gost_signature_t& key);
};

}  // namespace impl::server

}  // namespace network::tls

// TLS contexts: one OpenSSL SSL_CTX with the settings of one kind of connection, shared by
// every connection that uses it. A client context either checks nothing, or checks the server
// against a list of GOST certificates; a server context holds its certificate and private key.
// A connection asks its context for an engine (engine.h).
//
//   auto ctx = network::tls::context::client(std::move(previous), trusted, "");
//   network::tls::engine::shared tls = ctx->create("updates.example.net");
//
// Contexts are made once and only read afterwards, except the client context's saved session,
// which its engines read and replace under the context's lock.
//
// Every context speaks TLS 1.2 and later with OpenSSL 3's SSL_OP_ALL, which leaves out
// SSL_OP_LEGACY_SERVER_CONNECT: a TLS 1.2 server without secure renegotiation is refused.
// Set-up calls that OpenSSL refuses raise SSL_exception with OpenSSL's reason.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "runtime/crypto/gost_cert.h"
#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

extern "C" {
struct ssl_ctx_st;
}

namespace runtime::security {
class gost_signature_t;
}

namespace network::tls {

class engine;

// Orders shared certificate handles: an empty handle first, then by the certificates.
struct sh_gost_certificate_comp_t {
  bool operator()(const runtime::security::sh_gost_certificate_t& a,
                  const runtime::security::sh_gost_certificate_t& b) const;
};

// The certificates a client trusts.
class certificate_list_t
    : public std::set<runtime::security::sh_gost_certificate_t, sh_gost_certificate_comp_t> {
 public:
  using std::set<runtime::security::sh_gost_certificate_t, sh_gost_certificate_comp_t>::set;
  // Equal lists hold, in order, the same certificate objects or equal certificates.
  bool operator==(const certificate_list_t& other) const;
};

class context : public std::enable_shared_from_this<context> {
 public:
  using shared = std::shared_ptr<context>;

  virtual ~context();
  virtual ssl_ctx_st* ctx() const = 0;
  // An engine for one connection, whose peer is not known by name.
  virtual std::shared_ptr<engine> create() const = 0;
  // The certificates a validating client trusts; BUG_exception "not implemented: %s" for a
  // context without a list.
  virtual const certificate_list_t& certificates() const;
  // The cipher list given to the factory (empty for OpenSSL's "DEFAULT").
  virtual const std::string& cipher_list() const;
  // An engine for one connection to `peer`, the host name or address the connection was made
  // to. A validating client sends a host name in the handshake (SNI) and checks that the
  // server's certificate is issued to it; an address (or no name) leaves the certificate chain
  // as the only check.
  virtual std::shared_ptr<engine> create(const runtime::lstr_t& peer) const = 0;

  // A client context that does not check the server.
  static shared client(const runtime::lstr_t& cipher_list);
  // A client context that accepts only servers whose chain OpenSSL builds from `trusted`. A
  // previous validating context with equal certificates and cipher list is handed back
  // (moved out of `previous`) instead of a new one.
  static shared client(shared&& previous, const certificate_list_t& trusted, const runtime::lstr_t& cipher_list);
  // A server context from a PEM certificate chain file and a private key file (the system's
  // private key file or PEM). Empty texts mean: no session id context (server session cache
  // off), OpenSSL's own ticket keys, the cipher list "DEFAULT". A ticket key has 48 bytes:
  // servers given the same one resume each other's tickets.
  static shared server(const char* certificate_file, const char* key_file, const runtime::lstr_t& session_id_context,
                       const runtime::lstr_t& ticket_key, const runtime::lstr_t& cipher_list);
  // A server context from certificate and key objects.
  static shared server(const runtime::security::gost_certificate_t& certificate,
                       const runtime::security::gost_signature_t& key, const runtime::lstr_t& session_id_context,
                       const runtime::lstr_t& ticket_key, const runtime::lstr_t& cipher_list);

 protected:
  context() = default;
  context(const context&) = delete;
  context& operator=(const context&) = delete;
};

// "OpenSSL/3.0.19": the name and version of the TLS library, built when the library loads.
const std::string& version();

}  // namespace network::tls

namespace network::ssl::stat {
// Client handshake steps (and simple clients) and their thread CPU time in 10-ns ticks; the
// internet clients add theirs. Counted only while statistics are on.
extern runtime::atomic::value64u_t cli_calls;
extern runtime::atomic::value64u_t cli_time;
// Server handshake steps and their thread CPU time.
extern runtime::atomic::value64u_t srv_calls;
extern runtime::atomic::value64u_t srv_time;
}  // namespace network::ssl::stat

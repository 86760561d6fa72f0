/*
 * Builds the OpenSSL contexts that TLS engines are made from and keeps the state that those
 * engines share. The public factories of context pick a client or a server implementation. Each
 * constructor hands a fresh SSL_CTX to common::context and runs the shared setup. It then adds its
 * role's trust, certificate, key or session settings. A client context also holds one saved
 * session and a once-only notice flag under a spinlock, and its engines reach them through
 * attach_session, save_session and notice_unnamed_peer. A server context can install ticket keys
 * derived from 48 caller bytes.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/fs/file.h"
#include "runtime/security/gost_signature.h"
#include "runtime/ssl/ssl_utils.h"
#include "tls/callbacks.h"
#include "tls/context_impl.h"
#include "tls/debug.h"
#include "tls/engine_impl.h"

namespace network::tls {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::SSL_exception;
using lock_guard = std::lock_guard<runtime::syncers::spinlock>;
using runtime::ssl::ssl_error;

// OpenSSL 3's ticket keys from a 48-byte ticket key: its first 16 bytes name the tickets, and
// the SHA-256 digests of the next 16 and the last 16 are the HMAC and the AES key (OpenSSL 3
// takes 32 bytes for each, where OpenSSL 1.1 took 16). Servers given the same 48 bytes resume
// each other's tickets.
std::array<unsigned char, 80> ticket_keys(const runtime::lstr_t& key) {
  // The 80 bytes are laid out as 16 name bytes, a 32-byte HMAC key and a 32-byte AES key. The
  // caller has already required exactly 48 input bytes.
  std::array<unsigned char, 80> keys{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data);
  std::memcpy(keys.data(), bytes, 16);
  // The HMAC key from bytes 16 to 31 into 16 to 47, the AES key from 32 to 47 into 48 to 79.
  for (const auto& [from, to] : {std::pair{16, 16}, std::pair{32, 48}}) {
    if (EVP_Digest(bytes + from, 16, keys.data() + to, nullptr, EVP_sha256(), nullptr) != 1) {
      // Wipes any digest already written before the exception leaves, so partial key material does
      // not stay on the stack.
      OPENSSL_cleanse(keys.data(), keys.size());
      SSL_exception::raise("unable to derive ticket keys because of %s", ssl_error().c_str());
    }
  }
  return keys;
}

// The name and version of the linked library: "OpenSSL 3.0.19 27 Jan 2026" gives "OpenSSL/3.0.19".
std::string build_version_string() {
  std::string text = OpenSSL_version(OPENSSL_VERSION);
  const std::size_t blank = text.find(' ');
  // A text without a blank comes back unchanged. Otherwise the first blank becomes "/" and
  // everything from the second blank on is cut.
  if (blank == std::string::npos) return text;
  text[blank] = '/';
  const std::size_t end = text.find(' ', blank + 1);
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

const std::string& version() {
  // Built once on first call and shared after that; load() makes that first call.
  static const std::string text = build_version_string();
  return text;
}

// ---- certificate lists ----

bool sh_gost_certificate_comp_t::operator()(const runtime::security::sh_gost_certificate_t& a,
                                            const runtime::security::sh_gost_certificate_t& b) const {
  // Gives a strict order for sets of shared pointers. The same pointer, two nulls included, is
  // never less than itself. A null sorts before any certificate, and two certificates compare by
  // value.
  if (a == b) return false;
  if (!a || !b) return !a;
  return *a < *b;
}

bool certificate_list_t::operator==(const certificate_list_t& other) const {
  if (this == &other) return true;
  if (size() != other.size()) return false;
  // Equality is positional, so the same certificates in another order are unequal. A pair matches
  // when the pointers are equal or the certificates are equal by value. A null against a
  // certificate never matches.
  for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
    if (*a == *b) continue;
    if (!*a || !*b || !(**a == **b)) return false;
  }
  return true;
}

// ---- the interface ----

context::~context() = default;

// The base has no certificate list of its own, and the client context overrides this. cipher_list
// below is overridden by common::context.
const certificate_list_t& context::certificates() const { BUG_exception::raise("not implemented: %s", "certificates"); }

const std::string& context::cipher_list() const { BUG_exception::raise("not implemented: %s", "cipher_list"); }

context::shared context::client(const runtime::lstr_t& cipher_list) {
  // Makes a context that does not check the server and has no trusted certificates.
  return std::make_shared<impl::client::context>(false, certificate_list_t(), cipher_list);
}

context::shared context::client(shared&& previous, const certificate_list_t& trusted,
                                const runtime::lstr_t& cipher_list) {
  // Only a context that checks servers itself may stand for a validating one.
  if (previous && previous->certificates() == trusted && runtime::lstr_t(previous->cipher_list()).eq(cipher_list)) {
    // The cast rules out a server context, and validates() rules out a client made by the factory
    // above.
    const auto* client = dynamic_cast<const impl::client::context*>(previous.get());
    if (client != nullptr && client->validates()) return std::move(previous);
  }
  // Any mismatch in the trusted list, the cipher text or validation builds a new validating
  // context.
  return std::make_shared<impl::client::context>(true, trusted, cipher_list);
}

context::shared context::server(const char* certificate_file, const char* key_file,
                                const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key,
                                const runtime::lstr_t& cipher_list) {
  return std::make_shared<impl::server::context>(certificate_file, key_file, session_id_context, ticket_key,
                                                 cipher_list);
}

context::shared context::server(const runtime::security::gost_certificate_t& certificate,
                                const runtime::security::gost_signature_t& key,
                                const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key,
                                const runtime::lstr_t& cipher_list) {
  return std::make_shared<impl::server::context>(certificate, key, session_id_context, ticket_key, cipher_list);
}

// ---- what every context shares ----

namespace common {

context::context(SSL_CTX* fresh) : ctx_(fresh) {
  // A null from SSL_CTX_new arrives here and is reported with OpenSSL's queued reason.
  if (ctx_ == nullptr) SSL_exception::raise("unable to create SSL context because of %s", ssl_error().c_str());
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
    // The reason is read before the context is freed. The free is needed because a constructor
    // that throws never runs its destructor.
    const std::string reason = ssl_error();
    SSL_CTX_free(ctx_);
    SSL_exception::raise("unable to set minimum protocol version because of %s", reason.c_str());
  }
  // The system's certificates are signed with GOST R 34.11-94, which OpenSSL rates at 105 bits:
  // they need the security level that OpenSSL 1.1 had by default, below the distribution's 2.
  // A cipher list with "@SECLEVEL=" sets another.
  SSL_CTX_set_security_level(ctx_, 1);
  detail::debug("Created SSL common context implementation @%p", static_cast<void*>(this));
}

context::~context() {
  SSL_CTX_free(ctx_);
  detail::debug("Deleted SSL common context implementation @%p", static_cast<void*>(this));
}

void context::setup() {
  // The ephemeral key exchange of TLS 1.2 and the key share of TLS 1.3: curve P-256. When the
  // group cannot be set, OpenSSL's defaults stay.
  if (SSL_CTX_set1_groups_list(ctx_, "P-256") != 1) ERR_clear_error();
  // OpenSSL 3's SSL_OP_ALL leaves out SSL_OP_LEGACY_SERVER_CONNECT, and so do we: a TLS 1.2
  // server without secure renegotiation is refused.
  SSL_CTX_set_options(ctx_, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  // AUTO_RETRY makes reads retry transparently after records that carry no application data.
  // RELEASE_BUFFERS frees a connection's buffers while they are idle.
  SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  // The session and info callbacks only log, so they are installed only while the debug switch is
  // on.
  if (DEBUG) {
    SSL_CTX_sess_set_new_cb(ctx_, session_created_callback);
    SSL_CTX_sess_set_remove_cb(ctx_, session_removed_callback);
    SSL_CTX_set_info_callback(ctx_, info_callback);
  }
}

void context::set_cipher_list(const runtime::lstr_t& list) {
  // The stored text keeps what the caller gave. An empty list therefore stays empty for the
  // comparison in context::client, even though OpenSSL is given "DEFAULT".
  cipher_list_.assign(list.data != nullptr ? list.data : "", list.length);
  const char* const effective = cipher_list_.empty() ? "DEFAULT" : cipher_list_.c_str();
  if (SSL_CTX_set_cipher_list(ctx_, effective) != 1)
    SSL_exception::raise("unable to set cipher list to \"%s\" because of %s", effective, ssl_error().c_str());
  detail::debug("%p: cipher list is set to '%s'", static_cast<void*>(this), effective);
}

}  // namespace common

// ---- client ----

namespace impl::client {

context::context(bool validate, const certificate_list_t& trusted, const runtime::lstr_t& cipher_list)
    : common::context(SSL_CTX_new(TLS_client_method())), certificates_(trusted) {
  setup();
  // The client uses no OpenSSL session cache; resumption goes through the single session kept in
  // session_.
  SSL_CTX_set_session_cache_mode(ctx(), SSL_SESS_CACHE_OFF);
  // With purpose ANY, a chain is not rejected for the purposes its certificates declare.
  if (X509_STORE_set_purpose(SSL_CTX_get_cert_store(ctx()), X509_PURPOSE_ANY) != 1)
    SSL_exception::raise("unable to set certificate purpose because of %s", ssl_error().c_str());
  if (validate) {
    detail::debug("Set SSL_VERIFY_PEER callback");
    // Under the debug switch, verify_callback logs each verification step. Otherwise the callback
    // the context already has stays in place.
    SSL_CTX_set_verify(ctx(), SSL_VERIFY_PEER, DEBUG ? verify_callback : SSL_CTX_get_verify_callback(ctx()));
    // Null entries are skipped. Each certificate goes both into the CA name list and into the
    // store that verification checks against.
    for (const runtime::security::sh_gost_certificate_t& certificate : certificates_) {
      if (!certificate) continue;
      if (DEBUG) {
        if (const unsigned code = detail::logged(runtime::logging::msgclass::DEBUG)) {
          std::string dump;
          certificate->dump(dump);
          runtime::logging::log(code, "Add certificate to CA list:\n%s", dump.c_str());
        }
      }
      const runtime::security::gost_certificate_t::x509_holder_t x509 = certificate->x509();
      if (SSL_CTX_add_client_CA(ctx(), x509.get()) != 1)
        SSL_exception::raise("unable to add client CA certificate because of %s", ssl_error().c_str());
      if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx()), x509.get()) != 1)
        SSL_exception::raise("unable to add certificate because of %s", ssl_error().c_str());
    }
  }
  set_cipher_list(cipher_list);
  detail::debug("Created SSL client context implementation @%p (validate=%s certificates=%u)",
                static_cast<void*>(this), validate ? "yes" : "no", static_cast<unsigned>(certificates_.size()));
}

context::~context() {
  detail::debug("Deleted SSL client context implementation @%p", static_cast<void*>(this));
  certificates_.clear();
  // SSL_SESSION_free accepts null, so a context that never saved a session needs no check here.
  SSL_SESSION_free(session_);
}

// Reads back the mode set by the constructor, where only the validate branch sets SSL_VERIFY_PEER.
bool context::validates() const noexcept { return (SSL_CTX_get_verify_mode(ctx()) & SSL_VERIFY_PEER) != 0; }

// With no peer, an empty text is passed.
std::shared_ptr<engine> context::create() const { return create(runtime::lstr_t()); }

std::shared_ptr<engine> context::create(const runtime::lstr_t& peer) const {
  // shared_from_this requires this context to be owned by a shared_ptr, which the make_shared
  // calls in the factories provide. The engine is given a shared pointer to it.
  return std::make_shared<tls::client::engine>(
      std::static_pointer_cast<const context>(shared_from_this()), peer);
}

void context::attach_session(SSL* ssl) const {
  // The lock keeps save_session from freeing session_ while SSL_set_session takes its own
  // reference to it. With no saved session, nothing is attached.
  const lock_guard guard(lock_);
  if (session_ != nullptr && SSL_set_session(ssl, session_) != 1)
    SSL_exception::raise("unable to set SSL session because of %s", ssl_error().c_str());
}

void context::save_session(SSL_SESSION* session) const {
  SSL_SESSION* dropped;
  {
    const lock_guard guard(lock_);
    // The caller hands over one reference either way. When the session is the one already held,
    // that extra reference is dropped. Otherwise the old session is dropped and the new one is
    // kept.
    if (session == session_) {
      dropped = session;
    } else {
      dropped = session_;
      session_ = session;
    }
  }
  // Freed outside the spinlock so the lock covers only the pointer swap. A null old session makes
  // this a no-op.
  SSL_SESSION_free(dropped);
}

void context::notice_unnamed_peer(const char* peer) const {
  {
    const lock_guard guard(lock_);
    // Checked and set under the lock so that concurrent engines write the notice once per context.
    // The logging itself runs unlocked.
    if (noticed_) return;
    noticed_ = true;
  }
  if (const unsigned code = detail::logged(runtime::logging::msgclass::NOTICE))
    runtime::logging::log(code, "Server \"%s\" is checked by its certificate chain alone: it has no host name to match",
                          peer);
}

}  // namespace impl::client

// ---- server ----

namespace impl::server {

context::context(const char* certificate_file, const char* key_file, const runtime::lstr_t& session_id_context,
                 const runtime::lstr_t& ticket_key, const runtime::lstr_t& cipher_list)
    : common::context(SSL_CTX_new(TLS_server_method())) {
  // Session settings and the shared setup come first. Then come the certificate, the key, the
  // key-to-certificate check and the cipher list.
  setup_sessions(session_id_context, ticket_key);
  // A missing file is reported by name before OpenSSL tries to read it.
  if (!runtime::file_t(certificate_file).exists())
    SSL_exception::raise("unable to create SSL context because %s file \"%s\" does not exist", "certficate",
                         certificate_file);
  if (SSL_CTX_use_certificate_chain_file(ctx(), certificate_file) != 1)
    SSL_exception::raise("invalid %s file \"%s\" because of %s", "certificate", certificate_file, ssl_error().c_str());
  use_key_file(key_file);
  // Confirms that the private key belongs to the certificate just loaded.
  if (SSL_CTX_check_private_key(ctx()) != 1)
    SSL_exception::raise("incompatible certificate \"%s\" and key \"%s\" because of %s", certificate_file, key_file,
                         ssl_error().c_str());
  detail::debug("Created SSL server context implementation @%p", static_cast<void*>(this));
  set_cipher_list(cipher_list);
}

context::context(const runtime::security::gost_certificate_t& certificate,
                 const runtime::security::gost_signature_t& key, const runtime::lstr_t& session_id_context,
                 const runtime::lstr_t& ticket_key, const runtime::lstr_t& cipher_list)
    : common::context(SSL_CTX_new(TLS_server_method())) {
  setup_sessions(session_id_context, ticket_key);
  const runtime::security::gost_certificate_t::x509_holder_t x509 = certificate.x509();
  if (SSL_CTX_use_certificate(ctx(), x509.get()) != 1)
    SSL_exception::raise("unable to use certificate \"%s\" because of %s", certificate.uuid().c_str(),
                         ssl_error().c_str());
  use_key(key);
  if (SSL_CTX_check_private_key(ctx()) != 1)
    SSL_exception::raise("incompatible certificate \"%s\" and key \"%s\" because of %s", certificate.uuid().c_str(),
                         key.uuid.c_str(), ssl_error().c_str());
  detail::debug("Created SSL server context implementation @%p", static_cast<void*>(this));
  set_cipher_list(cipher_list);
}

context::~context() { detail::debug("Deleted SSL server context implementation @%p", static_cast<void*>(this)); }

std::shared_ptr<engine> context::create() const {
  return std::make_shared<tls::server::engine>(std::static_pointer_cast<const context>(shared_from_this()));
}

std::shared_ptr<engine> context::create(const runtime::lstr_t&) const { return create(); }

void context::setup_sessions(const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key) {
  setup();
  // A ticket key of length 0 leaves OpenSSL's own ticket keys in place. Any other length must be
  // exactly 48.
  if (ticket_key.length != 0) {
    if (ticket_key.length != 48) BUG_exception::raise("assertion failed: %s", "48 == _ticket_key.Len");
    std::array<unsigned char, 80> keys = ticket_keys(ticket_key);
    const bool installed = SSL_CTX_set_tlsext_ticket_keys(ctx(), keys.data(), keys.size()) == 1;
    // The derived keys are wiped whether or not OpenSSL accepted them.
    OPENSSL_cleanse(keys.data(), keys.size());
    if (!installed) SSL_exception::raise("unable to set ticket keys because of %s", ssl_error().c_str());
  }
  if (session_id_context.length != 0) {
    // A non-empty session id context turns on the server-side session cache; without one, the
    // cache is off.
    SSL_CTX_set_session_cache_mode(ctx(), SSL_SESS_CACHE_SERVER);
    if (SSL_CTX_set_session_id_context(ctx(), reinterpret_cast<const unsigned char*>(session_id_context.data),
                                       session_id_context.length) != 1)
      SSL_exception::raise("unable to set session id context because of %s", ssl_error().c_str());
  } else {
    SSL_CTX_set_session_cache_mode(ctx(), SSL_SESS_CACHE_OFF);
  }
  // Renegotiation then runs a full handshake instead of resuming a session.
  SSL_CTX_set_options(ctx(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
}

void context::use_key_file(const char* path) {
  if (!runtime::file_t(path).exists())
    SSL_exception::raise("unable to create SSL context because %s file \"%s\" does not exist", "key", path);
  // The system's own private key file first, then PEM.
  const auto use_gost_file = [&] {
    runtime::security::gost_signature_t key;
    key.load_pri(path);
    use_key(key);
  };
  // A failure of the first attempt is swallowed and OpenSSL's error queue is cleared, so a stale
  // error does not become the PEM attempt's reason.
  try {
    use_gost_file();
    return;
  } catch (const std::exception&) {
    ERR_clear_error();
  }
  if (SSL_CTX_use_PrivateKey_file(ctx(), path, SSL_FILETYPE_PEM) == 1) return;
  const std::string pem_error = ssl_error();
  // Both formats have failed at this point. The system format is tried again only to capture its
  // error, so the exception names both reasons.
  try {
    use_gost_file();
  } catch (const exceptions::impl::exception::shell& e) {
    SSL_exception::raise_because(e, "unable to load \"%s\" as private key in PEM becuase of %s and as pri-file because of %s",
                                 path, pem_error.c_str(), e.what());
  }
}

void context::use_key(const runtime::security::gost_signature_t& key) {
  // The holder releases this function's reference, and SSL_CTX_use_PrivateKey takes its own.
  const runtime::security::gost_signature_t::evp_pkey_holder_t pkey = key.make_evp_pkey();
  if (SSL_CTX_use_PrivateKey(ctx(), pkey.get()) != 1)
    SSL_exception::raise("invalid \"%s\" private key because of %s", key.uuid.c_str(), ssl_error().c_str());
}

}  // namespace impl::server

}  // namespace network::tls

namespace network::ssl::stat {
// constinit makes these counters zero before any dynamic initialization runs.
constinit runtime::atomic::value64u_t cli_calls;
constinit runtime::atomic::value64u_t cli_time;
constinit runtime::atomic::value64u_t srv_calls;
constinit runtime::atomic::value64u_t srv_time;
}  // namespace network::ssl::stat

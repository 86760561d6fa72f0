/*
 * Gives a TLS client over an already connected socket descriptor, with its own OpenSSL context.
 * The context requires at least TLS 1.2, uses P-256 for key exchange where accepted and trusts the
 * system's certificates, and client_t::cert_verify_callback decides the server's chain. The socket
 * BIO is the plain one, except that writes use send with MSG_NOSIGNAL. Failures in setup, connect,
 * read or write are kept as text in last_error; connect raises it, while read and write return
 * OpenSSL's result. client_t(socket) connects at once, and the deferred constructor leaves connect
 * to the caller.
 */
#include "network/tls/simple_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "network/exceptions/kinds.h"
#include "network/setup/switches.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "runtime/ssl/ssl_utils.h"
#include "runtime/stats/monitoring.h"
#include "tls/callbacks.h"
#include "tls/debug.h"

namespace network::tls::ssl::simple {

namespace {

using detail::debug;
using exceptions_namespace::SSL_exception;
using runtime::ssl::ssl_error;

// A socket BIO whose writes never raise SIGPIPE: a peer that has gone makes a write fail
// (EPIPE) instead of ending the process.
int send_without_signal(BIO* bio, const char* data, int size) {
  // Reads the descriptor the BIO was given with BIO_set_fd.
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // errno is cleared so that error_text reports the system error of this send only.
  errno = 0;
  const auto sent = static_cast<int>(::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
  BIO_clear_retry_flags(bio);
  // A send that would block sets the retry flag, so OpenSSL reports SSL_ERROR_WANT_WRITE rather
  // than a failure.
  if (sent <= 0 && BIO_sock_should_retry(sent)) BIO_set_retry_write(bio);
  return sent;
}

int puts_without_signal(BIO* bio, const char* text) {
  return send_without_signal(bio, text, static_cast<int>(std::strlen(text)));
}

struct socket_method {
  // Reading, control, creation and destruction are copied from the plain socket BIO; only writing
  // and puts are replaced. If any setter fails, the method is freed and left null.
  socket_method() : method(BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE")) {
    const BIO_METHOD* socket = BIO_s_socket();
    if (method == nullptr || !BIO_meth_set_write(method, send_without_signal) ||
        !BIO_meth_set_puts(method, puts_without_signal) || !BIO_meth_set_read(method, BIO_meth_get_read(socket)) ||
        !BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(socket)) ||
        !BIO_meth_set_create(method, BIO_meth_get_create(socket)) ||
        !BIO_meth_set_destroy(method, BIO_meth_get_destroy(socket))) {
      BIO_meth_free(method);
      method = nullptr;
    }
  }
  ~socket_method() { BIO_meth_free(method); }
  socket_method(const socket_method&) = delete;
  socket_method& operator=(const socket_method&) = delete;

  BIO_METHOD* method;
};

BIO_METHOD* socket_without_signal() {
  // Built once on first use, with the thread-safe initialisation of a function-local static, and
  // freed at program exit.
  static const socket_method instance;
  return instance.method;
}

// The reason of a failed call: OpenSSL's error queue (or the system's error for a failed
// system call) with the code SSL_get_error gave.
std::string error_text(int code) {
  std::string text;
  // The order is OpenSSL's queue, then errno for a failed system call, then a fixed text.
  // SSL_ERROR_ZERO_RETURN with an empty queue gives "the peer closed the connection (SSL error
  // 6)".
  if (ERR_peek_error() != 0) {
    text = ssl_error();
  } else if (code == SSL_ERROR_SYSCALL && errno != 0) {
    text = std::strerror(errno);
  } else {
    text = code == SSL_ERROR_ZERO_RETURN ? "the peer closed the connection" : "unknown SSL error";
  }
  return text + " (SSL error " + std::to_string(code) + ")";
}

}  // namespace

class client_t::impl {
 public:
  impl(client_t& owner, int socket) : owner_(owner) {
    debug("Created SSL client2 implementation @%p", static_cast<void*>(this));
    // Setup failures are kept in last_error and end construction early; connect then does nothing,
    // and client_t::connect raises the kept text.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
      last_error = "unable to create SSL context because of " + ssl_error();
      return;
    }
    if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
      last_error = "unable to set minimum protocol version because of " + ssl_error();
      return;
    }
    // Key exchange is restricted to P-256. If that list is refused, the defaults stay and the
    // queued error is dropped.
    if (SSL_CTX_set1_groups_list(ctx_, "P-256") != 1) ERR_clear_error();
    // OpenSSL 3's SSL_OP_ALL, without SSL_OP_LEGACY_SERVER_CONNECT: a TLS 1.2 server without
    // secure renegotiation is refused.
    SSL_CTX_set_options(ctx_, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    // Auto retry makes SSL_read carry on past non-application records instead of reporting
    // want-read. Partial writes let SSL_write return after part of the buffer, and idle buffers
    // are released.
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    // The server's chain is checked, against the system's trusted certificates unless the
    // hook decides otherwise, and the hook's verdict decides.
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) ERR_clear_error();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_, verify, this);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) SSL_exception::raise("unable to create SSL client because of %s", ssl_error().c_str());
    BIO* bio = BIO_new(socket_without_signal());
    if (bio == nullptr) {
      last_error = "unable to set SSL socket descriptor because of " + ssl_error();
      return;
    }
    // BIO_NOCLOSE leaves the descriptor open when the BIO is freed, so the socket stays the
    // caller's.
    BIO_set_fd(bio, socket, BIO_NOCLOSE);
    // One BIO serves both directions, and SSL_free frees it with ssl_.
    SSL_set_bio(ssl_, bio, bio);
    if (DEBUG) SSL_set_msg_callback(ssl_, msg_callback);
  }

  ~impl() {
    debug("Destroyed SSL client2 implementation @%p", static_cast<void*>(this));
    // The SSL object goes before its context; both calls accept the null left by an early return
    // in the constructor.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void connect() {
    if (!last_error.empty()) return;
    ERR_clear_error();
    const int code = SSL_get_error(ssl_, SSL_connect(ssl_));
    // A non-blocking socket finishes the handshake in the first read or write.
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
      last_error = "unable to establish SSL session because of " + error_text(code);
  }

  // SSL_read or SSL_write, counted in `counters`, the reason of a failure kept.
  template <class Call>
  int transfer(Call call, runtime::atomic::value64u_t& calls, runtime::atomic::value64u_t& size,
               runtime::atomic::value64u_t& time) {
    // The stat object times the call until transfer returns.
    const runtime::monitoring::stat scope(&time, false);
    if (runtime::monitoring::stat::enabled()) ++calls;
    ERR_clear_error();
    const int result = call(ssl_);
    // A failure overwrites last_error, and a success leaves the previous reason in place. Only
    // successful calls add to the byte count.
    if (result <= 0) {
      last_error = error_text(SSL_get_error(ssl_, result));
    } else if (runtime::monitoring::stat::enabled()) {
      size.add(static_cast<std::uint64_t>(result));
    }
    return result;
  }

  SSL* ssl() const noexcept { return ssl_; }

  std::string last_error;

 private:
  // `arg` is the impl registered in the constructor, so the check is handed to the owning
  // client_t.
  static int verify(X509_STORE_CTX* store, void* arg) { return static_cast<impl*>(arg)->owner_.cert_verify_callback(store); }

  client_t& owner_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// If connect raises here, the delegated constructor has already finished, so ~client_t runs and
// frees impl_.
client_t::client_t(int socket) : client_t(socket, deferred_connect_t()) { connect(); }

client_t::client_t(int socket, deferred_connect_t) {
  debug("Created SSL client2 @%p", static_cast<void*>(this));
  impl_ = std::make_unique<impl>(*this, socket);
}

client_t::~client_t() {
  impl_.reset();
  debug("Destroyed SSL client2 @%p", static_cast<void*>(this));
}

void client_t::connect() {
  const runtime::monitoring::stat scope(&network::ssl::stat::cli_time, false);
  if (runtime::monitoring::stat::enabled()) ++network::ssl::stat::cli_calls;
  impl_->connect();
  if (!impl_->last_error.empty()) {
    debug("Created SSL client2 @%p - failed: %s", static_cast<void*>(this), impl_->last_error.c_str());
    SSL_exception::raise("%s", impl_->last_error.c_str());
  }
  debug("Created SSL client2 @%p - success", static_cast<void*>(this));
}

int client_t::read(char* buffer, unsigned length) {
  return impl_->transfer([&](SSL* ssl) { return SSL_read(ssl, buffer, static_cast<int>(length)); },
                         stat::decrypt::calls, stat::decrypt::size, stat::decrypt::time);
}

int client_t::write(const char* buffer, unsigned length) {
  return impl_->transfer([&](SSL* ssl) { return SSL_write(ssl, buffer, static_cast<int>(length)); },
                         stat::encrypt::calls, stat::encrypt::size, stat::encrypt::time);
}

std::string client_t::last_error() const { return impl_->last_error; }

std::string client_t::used_cipher() const {
  std::string out;
  ssl_proto(out, impl_->ssl());
  return out;
}

// X509_verify_cert gives 1 for a valid chain; 0 and negative results both become 0, refusing the
// certificate.
int client_t::cert_verify_callback(x509_store_ctx_st* store) { return X509_verify_cert(store) == 1 ? 1 : 0; }

}  // namespace network::tls::ssl::simple

/*
 * Runs TLS over two memory BIOs instead of a socket. encrypt writes plain requests with SSL_write
 * and moves the records collected by the output BIO into requests appended to `out`. decrypt
 * points the input BIO at each received request in turn, runs handshake steps or SSL_read until
 * OpenSSL stops consuming, then drains the records and plain data OpenSSL still holds. The common
 * engine holds the SSL object, a spinlock and the failure flags; the client and server engines
 * supply handshake_impl through SSL_connect or SSL_accept. encrypt, decrypt, handshake, shutdown
 * and the queries take the lock first, and the helpers they call assume it is held.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

#include "network/dns/inet.h"
#include "network/exceptions/kinds.h"
#include "network/requests/request_queue.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "network/tls/context.h"
#include "runtime/exceptions/exception.h"
#include "runtime/ssl/ssl_utils.h"
#include "runtime/stats/monitoring.h"
#include "runtime/utils/shared_char_array.h"
#include "tls/bio.h"
#include "tls/callbacks.h"
#include "tls/context_impl.h"
#include "tls/debug.h"
#include "tls/engine_impl.h"

namespace network::tls {

namespace {

using detail::debug;
using detail::text;
using exceptions_namespace::SSL_exception;
using lock_guard = std::lock_guard<runtime::syncers::spinlock>;
using runtime::ssl::ssl_error;

// Passed as a limit when the caller gives no size; call_limit turns it into 8192 bytes, and
// decrypt's final drain passes it.
constexpr std::uint32_t k_no_limit = 0xFFFFFFFFu;

// The most bytes one OpenSSL call takes: 8192 when no size is given, never beyond what an int holds.
std::uint32_t call_limit(std::uint32_t n) noexcept {
  if (n == k_no_limit) return 8192;
  // Other sizes pass through unless they exceed INT_MAX: 100 stays 100, while 3000000000 becomes
  // 2147483647, so the cast to int for SSL_read or SSL_write stays positive.
  return n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n;
}

// Counts one call of an operation and, when it ends by any path, its thread CPU time.
class counted_call {
 public:
  counted_call(runtime::atomic::value64u_t& calls, runtime::atomic::value64u_t& time) : scope_(&time, false) {
    if (runtime::monitoring::stat::enabled()) ++calls;
  }

 private:
  runtime::monitoring::stat scope_;
};

void count_bytes(runtime::atomic::value64u_t& size, std::size_t n) {
  if (runtime::monitoring::stat::enabled()) size.add(n);
}

// Counts requests by walking the queue's links, one step per request; callers use it only when
// debug output is on.
std::size_t requests_in(const request_queue& q) {
  std::size_t n = 0;
  for (const request_queue::request* r = q.front(); r != nullptr; r = r->next()) ++n;
  return n;
}

}  // namespace

engine::~engine() = default;

// Appends version, cipher and whether the session was resumed, separated by slashes, to what `out`
// already holds, for example "TLSv1.3/TLS_AES_256_GCM_SHA384/new". A missing piece reads
// "(undef)", and a null SSL leaves `out` untouched.
void ssl_proto(std::string& out, ssl_st* ssl) {
  if (ssl == nullptr) return;
  const char* version = SSL_get_version(ssl);
  out += version != nullptr ? version : "(undef)";
  out += '/';
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const char* name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
  out += name != nullptr ? name : "(undef)";
  out += SSL_session_reused(ssl) ? "/reused" : "/new";
}

namespace common {

engine::engine(std::shared_ptr<const tls::context> owner) : context_(std::move(owner)) {
  debug("Created SSL common engine @%p (context=%p)", static_cast<void*>(this),
        static_cast<const void*>(context_.get()));
}

engine::~engine() {
  if (ssl_ != nullptr) {
    if (SSL_is_init_finished(ssl_) && !shutdown_called_) {
      // Without a close notification OpenSSL would not let the session be resumed.
      SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      debug("Mark SSL as shutdowned");
    }
    // SSL_free also frees the two BIOs handed over by SSL_set_bio, so input_ and output_ are not
    // freed on their own.
    SSL_free(ssl_);
  }
  debug("Deleted SSL common engine @%p (context=%p SSL=%p)", static_cast<void*>(this),
        static_cast<const void*>(context_.get()), static_cast<void*>(ssl_));
}

void engine::init_ssl(bool client) {
  // Clearing the error queue first makes ssl_error describe only a failure of these calls.
  ERR_clear_error();
  ssl_ = SSL_new(context_->ctx());
  if (ssl_ == nullptr) SSL_exception::raise("unable to create SSL because of %s", ssl_error().c_str());
  const utils::bio_methods& methods = utils::bio_methods::instance();
  // The BIOs stay in unique_ptrs until both exist, so a failure creating the second frees the
  // first; ssl_ itself is freed by the destructor.
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new(methods.ro_lstr()), BIO_free);
  if (!input) SSL_exception::raise("unable to create input BIO because of %s", ssl_error().c_str());
  std::unique_ptr<BIO, decltype(&BIO_free)> output(BIO_new(methods.wr_string()), BIO_free);
  if (!output) SSL_exception::raise("unable to create output BIO because of %s", ssl_error().c_str());
  input_ = input.release();
  output_ = output.release();
  // From here ssl_ owns both BIOs; input_ and output_ are borrowed pointers used to feed and drain
  // them.
  SSL_set_bio(ssl_, input_, output_);
  if (DEBUG) {
    SSL_set_msg_callback(ssl_, msg_callback);
    SSL_set_msg_callback_arg(ssl_, nullptr);
  }
  // The state decides whether OpenSSL plays client or server; the subclass's handshake_impl calls
  // SSL_connect or SSL_accept to match.
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

std::string engine::reason_name(int reason) {
  switch (reason) {
    case Decrypt: return "Decrypt";
    case Handshake: return "Handshake";
    case Encrypt: return "Encrypt";
    case Shutdown: return "Shutdown";
    default: return "#" + std::to_string(reason);
  }
}

std::string engine::used_cipher() const {
  const lock_guard guard(lock_);
  std::string out;
  ssl_proto(out, ssl_);
  return out;
}

void engine::handshake() {
  const lock_guard guard(lock_);
  handshake_impl();
}

void engine::shutdown() {
  const lock_guard guard(lock_);
  debug("Call SSL shutdown()");
  // The close notification lands in the output BIO and leaves only with the next take_output,
  // through pending_send, encrypt or decrypt. The flag set below keeps the destructor from marking
  // the shutdown itself.
  SSL_shutdown(ssl_);
  shutdown_called_ = true;
}

bool engine::handshake_done() const {
  const lock_guard guard(lock_);
  return SSL_is_init_finished(ssl_) != 0;
}

bool engine::handshake_fail() const {
  const lock_guard guard(lock_);
  return handshake_failed_;
}

bool engine::invalid_certificate() const {
  const lock_guard guard(lock_);
  return invalid_certificate_;
}

bool engine::peer_closed() const {
  const lock_guard guard(lock_);
  return peer_closed_;
}

bool engine::take_output(request_queue& out) {
  // The output BIO appends every record OpenSSL writes to this string, so it holds all records
  // produced since the last take.
  std::string& records = utils::collected(output_);
  if (records.empty()) return false;
  const std::size_t n = records.size();
  out.push_back(request_queue::request::take_ssl_out(std::move(records), request_queue::request::callback_type()));
  // A moved-from string has unspecified contents, so clearing it lets the BIO collect the next
  // records from empty.
  records.clear();
  debug("Encrypt: block of %lu encrypted bytes has been read", static_cast<unsigned long>(n));
  return true;
}

void engine::pending_send(request_queue& out, pending_reason_t reason) {
  const lock_guard guard(lock_);
  pending_send_locked(out, reason);
}

void engine::pending_send_locked(request_queue& out, int reason) {
  // The reason's name is built only when debug output is on; otherwise the debug lines get an
  // empty label.
  const std::string label = detail::debug_code() != 0 ? reason_name(reason) : std::string();
  debug("%s: pending read encrypted", label.c_str());
  // data_size counts every byte in `out`, so the difference logged below is what this call
  // appended.
  const std::uint32_t before = out.data_size();
  take_output(out);
  debug("%s: pending %lu encrypted bytes has been read", label.c_str(),
        static_cast<unsigned long>(out.data_size() - before));
}

void engine::encrypt(request_queue& plain, request_queue& out) {
  // Created before the lock is taken, so the measured time includes waiting for the lock; it ends
  // when encrypt returns or throws.
  const counted_call counting(stat::encrypt::calls, stat::encrypt::time);
  if (detail::debug_code() != 0)
    debug("Encrypt: encrypting %s items of %s bytes", text(requests_in(plain)).c_str(), text(plain.data_size()).c_str());
  const lock_guard guard(lock_);
  ERR_clear_error();
  while (!plain.empty()) {
    // The request being written is destroyed when it is done, or with this queue on a failure.
    const request_queue current = plain.pop_front();
    // Each popped queue holds one request, so front() gives that request's whole buffer.
    const asio::const_buffer view = current.front()->const_buffer();
    const auto* data = static_cast<const char*>(view.data());
    auto left = static_cast<std::uint32_t>(view.size());
    count_bytes(stat::encrypt::size, left);
    while (left != 0) {
      // chunk is all that is left unless it exceeds INT_MAX. When SSL_write takes fewer bytes, the
      // loop offers the rest, advancing by `written`.
      const std::uint32_t chunk = call_limit(left);
      const int written = SSL_write(ssl_, data, static_cast<int>(chunk));
      debug("Encrypt: injected %d plain bytes", written);
      // A failure raises with the requests not yet written still in `plain`, while records
      // produced for earlier ones are already in `out`.
      if (written < 1) {
        const int error = SSL_get_error(ssl_, written);
        std::string reason;
        switch (error) {
          case SSL_ERROR_WANT_READ: reason = "read required"; break;
          case SSL_ERROR_WANT_WRITE: reason = "write required"; break;
          case SSL_ERROR_WANT_X509_LOOKUP: reason = "x509 lookup required"; break;
          case SSL_ERROR_WANT_CONNECT: reason = "connect required"; break;
          case SSL_ERROR_WANT_ACCEPT: reason = "accept required"; break;
          default: break;
        }
        // For example, SSL_ERROR_WANT_READ gives "read required (SSL: ...)" with the queue's text;
        // any other code uses the queue's text alone.
        reason = reason.empty() ? ssl_error() : reason + " (SSL: " + ssl_error() + ")";
        debug("Encrypt: %s", reason.c_str());
        SSL_exception::raise("unable to inject plain data of %d bytes (rc=%d err=%d) because of %s",
                             static_cast<int>(chunk), written, error, reason.c_str());
      }
      data += written;
      left -= static_cast<std::uint32_t>(written);
      // Records are taken after every write, so the output string never holds more than one
      // write's records.
      take_output(out);
    }
  }
  // Picks up anything collected outside the loop, such as a close notification, even when `plain`
  // was empty.
  pending_send_locked(out, Encrypt);
  if (detail::debug_code() != 0) debug("Encrypt: encrypted %s bytes", text(out.data_size()).c_str());
}

bool engine::step_waits(int rc, const char* not_established) const {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: debug("Decrypt: %s", "more encrypted data required for handshake"); return true;
    case SSL_ERROR_WANT_WRITE: debug("Decrypt: %s", "writting of data required for handshake"); return true;
    case SSL_ERROR_NONE: debug("Decrypt: %s", not_established); return true;
    default: return false;
  }
}

std::uint32_t engine::read_step(std::uint32_t limit, request_queue& plain) {
  // The buffer has exactly this size: 8192 for k_no_limit, otherwise the caller's limit. decrypt
  // passes the unread encrypted bytes, so 100 bytes left give a 100-byte buffer.
  const std::uint32_t size = call_limit(limit);
  debug("Decrypt: reading max %lu plain bytes", static_cast<unsigned long>(size));
  runtime::shared_char_array buffer(new char[size]);
  ERR_clear_error();
  const int read = SSL_read(ssl_, buffer.get(), static_cast<int>(size));
  if (read >= 1) {
    // The request takes over the whole buffer but records only `read` bytes; an 8192-byte buffer
    // holding 300 plain bytes carries 300.
    plain.push_back(request_queue::request::create_sptr_ssl(std::move(buffer), static_cast<unsigned>(read),
                                                            request_queue::request::callback_type()));
    debug("Decrypt: block of %d plain bytes has been read", read);
    return static_cast<std::uint32_t>(read);
  }
  // When nothing was read, `buffer` releases its memory. Want-read and want-write only mean the
  // next records have not arrived, so 0 is returned.
  switch (SSL_get_error(ssl_, read)) {
    case SSL_ERROR_NONE: debug("Decrypt: %s", "unable to read but no error returned"); break;
    case SSL_ERROR_WANT_READ: debug("Decrypt: %s", "more encrypted data required"); break;
    case SSL_ERROR_WANT_WRITE: debug("Decrypt: %s", "writting of data required"); break;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close notification: nothing follows it.
      peer_closed_ = true;
      debug("Decrypt: %s", "session closed abnormally");
      break;
    default: SSL_exception::raise("unable to read plain data because of %s", ssl_error().c_str());
  }
  return 0;
}

std::uint32_t engine::read_plain(std::uint32_t limit, request_queue& plain) {
  if (!SSL_is_init_finished(ssl_)) {
    debug("Handshake is in progress");
    // A handshake step moves records but no application data, so 0 is returned even when this step
    // completes it; the next call reads.
    handshake_impl();
    return 0;
  }
  // Without input, only what OpenSSL holds can be read: no buffer is made for nothing.
  if (!SSL_has_pending(ssl_)) return 0;
  return read_step(limit, plain);
}

// Injects each request in turn, then drains what OpenSSL still holds. Plain data goes to `plain`,
// and records to send, such as handshake replies, go to `out`.
void engine::decrypt(request_queue& in, request_queue& plain, request_queue& out) {
  const counted_call counting(stat::decrypt::calls, stat::decrypt::time);
  if (detail::debug_code() != 0)
    debug("Decrypt: reading %s items of %s bytes msg from socket", text(requests_in(in)).c_str(),
          text(in.data_size()).c_str());
  const lock_guard guard(lock_);
  while (!in.empty()) {
    const request_queue current = in.pop_front();
    const asio::const_buffer view = current.front()->const_buffer();
    const auto length = static_cast<std::uint32_t>(view.size());
    if (detail::debug_code() != 0) debug("Decrypt: injecting %s encrypted data bytes", text(length).c_str());
    count_bytes(stat::decrypt::size, length);
    // The input BIO views the request's bytes while they are read, and on any way out no more.
    utils::view(input_, view.data(), length);
    // The unique_ptr serves only as a scope guard: its deleter resets the view and never frees
    // input_, which ssl_ owns.
    const std::unique_ptr<BIO, void (*)(BIO*)> viewing(input_, [](BIO* b) { utils::view(b, nullptr, 0); });
    // Input that OpenSSL leaves unread (bytes after the peer's close notification, or after a
    // failed handshake) ends the loop instead of being offered again for ever.
    for (std::uint32_t left = length; left != 0 && !handshake_failed_ && !peer_closed_;) {
      std::uint32_t read = 0;
      if (!SSL_is_init_finished(ssl_)) {
        debug("Handshake is in progress");
        handshake_impl();
      } else {
        read = read_step(left, plain);
      }
      // BIO_ctrl_pending on the viewing BIO gives the bytes of this request OpenSSL has not
      // consumed yet.
      const auto now_left = static_cast<std::uint32_t>(BIO_ctrl_pending(input_));
      // Stops when a pass made no progress on either count: no input was consumed and no plain
      // data was read.
      if (now_left == left && read == 0) break;
      left = now_left;
    }
    // Records a handshake step produced for this request go out before the next request is
    // injected.
    pending_send_locked(out, Decrypt);
  }
  // What OpenSSL still holds: records to send and plain data already decrypted.
  for (;;) {
    // Each pass takes new records and reads at most 8192 buffered plain bytes, stopping after a
    // pass that yields neither; 20000 pending plain bytes come out as 8192, 8192 and 3616.
    BIO_flush(input_);
    BIO_flush(output_);
    const std::uint32_t before = out.data_size();
    pending_send_locked(out, Decrypt);
    const bool took = out.data_size() != before;
    // No read is tried once the peer has closed or the handshake has failed.
    const bool read = !peer_closed_ && !handshake_failed_ && read_plain(k_no_limit, plain) != 0;
    if (!took && !read) break;
  }
  if (detail::debug_code() != 0)
    debug("Decrypt: decrypted %s bytes and there are %s bytes to send", text(plain.data_size()).c_str(),
          text(out.data_size()).c_str());
}

}  // namespace common

// ---- client ----

namespace client {

engine::engine(std::shared_ptr<const impl::client::context> owner, const runtime::lstr_t& peer)
    : common::engine(owner), client_context_(std::move(owner)) {
  debug("Created SSL client engine @%p", static_cast<void*>(this));
  debug("Init SSL client @%p", static_cast<void*>(this));
  init_ssl(true);
  client_context_->attach_session(ssl_);
  if (client_context_->validates()) {
    const std::string name = peer.to_string();
    // An empty name or an IP address gets neither the name extension nor the name check; the
    // context is told of the unnamed peer instead.
    if (!name.empty() && !dns::is_ip_address(name)) {
      // A server reached by its name must hold a certificate for that name.
      if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1 || SSL_set1_host(ssl_, name.c_str()) != 1)
        SSL_exception::raise("unable to set host name \"%s\" because of %s", name.c_str(), ssl_error().c_str());
    } else {
      client_context_->notice_unnamed_peer(name.empty() ? "(unnamed)" : name.c_str());
    }
  }
  if (DEBUG) detail::log_ciphers("client", this, ssl_);
}

engine::~engine() {
  // Saving may throw, and a destructor must not let an exception out, so a failure is only logged.
  // This runs before the base destructor frees ssl_.
  try {
    save_session();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_SSL, "Unable to save SSL session because of %s", &e);
  }
  debug("Deleted SSL client engine @%p", static_cast<void*>(this));
}

void engine::save_session() {
  if (ssl_ == nullptr) return;
  // SSL_get1_session takes a reference and gives null while there is no session, in which case
  // nothing is saved.
  SSL_SESSION* session = SSL_get1_session(ssl_);
  if (session != nullptr) client_context_->save_session(session);
}

void engine::handshake_impl() {
  // After a failure every later step does nothing, so decrypt and read_plain can keep calling it.
  if (handshake_failed_) return;
  const counted_call counting(ssl::stat::cli_calls, ssl::stat::cli_time);
  debug("Client side handshake start");
  ERR_clear_error();
  const int rc = SSL_connect(ssl_);
  debug("Client side handshake rc=%d", rc);
  if (rc > 0) {
    if (DEBUG) {
      log_session("Client", this, ssl_);
    } else if (const unsigned code = detail::logged(runtime::logging::msgclass::DEBUG3)) {
      std::string proto;
      ssl_proto(proto, ssl_);
      runtime::logging::log(code, "Using \"%s\" cipher", proto.c_str());
    }
    // The session is stored as soon as the handshake completes, and again by the destructor.
    save_session();
    return;
  }
  if (step_waits(rc, "no error but not established connection")) return;
  // The reason is the last error: checking a chain may queue notes of the GOST engine first.
  const unsigned long error = ERR_peek_last_error();
  debug("Client side handshake err=0x%lx", error);
  // Here a failure raises nothing. Callers learn of it through handshake_fail and
  // invalid_certificate, and decrypt's loops stop on the flag.
  handshake_failed_ = true;
  // Only an SSL-library certificate verification failure counts as an invalid certificate; any
  // other reason leaves the flag false.
  const bool certificate = ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  if (certificate) invalid_certificate_ = true;
  if (const unsigned code = detail::logged(runtime::logging::msgclass::TRACE3))
    runtime::logging::log(code,
                          certificate ? "Invalid certificate because of unable to verify server certificate which caused %s"
                                      : "Unable to establish connection because of %s",
                          ssl_error().c_str());
}

}  // namespace client

// ---- server ----

namespace server {

engine::engine(std::shared_ptr<const impl::server::context> owner) : common::engine(std::move(owner)) {
  debug("Created SSL server engine @%p", static_cast<void*>(this));
  debug("Init SSL server @%p", static_cast<void*>(this));
  init_ssl(false);
  if (DEBUG) detail::log_ciphers("server", this, ssl_);
}

engine::~engine() { debug("Deleted SSL server engine @%p", static_cast<void*>(this)); }

void engine::handshake_impl() {
  // Once a step has failed, later steps do nothing; the exceptions below come only from the step
  // that fails.
  if (handshake_failed_) return;
  const counted_call counting(ssl::stat::srv_calls, ssl::stat::srv_time);
  debug("Server side %s", "handshake impl start");
  ERR_clear_error();
  const int rc = SSL_accept(ssl_);
  debug("Server side handshake impl rc=%d", rc);
  if (rc > 0) {
    if (DEBUG) log_session("Server", this, ssl_);
    return;
  }
  if (step_waits(rc, "no error but not accepted connection")) return;
  // The first queued error is taken as the reason here.
  const unsigned long error = ERR_peek_error();
  debug("Server side handshake err=0x%lx", error);
  handshake_failed_ = true;
  const int reason = ERR_GET_REASON(error);
  // A client alert about the certificate (unknown CA, bad status response or bad hash value)
  // raises the invalid-certificate exception; any other failure raises the general SSL exception.
  if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
      (reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_TLSV1_BAD_CERTIFICATE_STATUS_RESPONSE ||
       reason == SSL_R_TLSV1_BAD_CERTIFICATE_HASH_VALUE)) {
    invalid_certificate_ = true;
    debug("Invalid certificate because of unable to verify server certificate which caused %s", ssl_error().c_str());
    exceptions_namespace::SSL_invalid_certificate_exception::raise("invalid certificate");
  }
  SSL_exception::raise("unable to accept connection because of %s", ssl_error().c_str());
}

}  // namespace server

}  // namespace network::tls

namespace network::tls::stat {
namespace encrypt {
// constinit makes these counters initialised before any dynamic initialisation, so code running
// during static construction can already count into them.
constinit runtime::atomic::value64u_t calls;
constinit runtime::atomic::value64u_t size;
constinit runtime::atomic::value64u_t time;
}  // namespace encrypt
namespace decrypt {
constinit runtime::atomic::value64u_t calls;
constinit runtime::atomic::value64u_t size;
constinit runtime::atomic::value64u_t time;
}  // namespace decrypt
}  // namespace network::tls::stat

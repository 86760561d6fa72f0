/*
 * Turns OpenSSL's callback arguments into lines of the "SSL" log and gives OpenSSL back what it
 * passed in, so logging never alters a verdict. Each public callback first asks detail::logged for
 * the log code of its class and returns at once when that code is 0. Verification logs at DEBUG
 * and the others at DEBUG3. The anonymous helpers render a certificate, a handshake message kind
 * and a session id as text. describe_msg builds the middle part of the msg_callback line.
 */
#include "tls/callbacks.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "network/setup/subsystems.h"
#include "runtime/text/dumps.h"
#include "tls/debug.h"

namespace network::tls {

namespace {

using runtime::logging::msgclass::DEBUG;
using runtime::logging::msgclass::DEBUG3;

// OpenSSL's printed form of a certificate, or the reason it cannot be printed.
std::string printed(X509* certificate) {
  // The memory BIO owns the printed text, and it is copied into the string before the unique_ptr
  // frees the BIO. A failed BIO, a null certificate and a failed print all give the same
  // placeholder.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || certificate == nullptr || X509_print(bio.get(), certificate) != 1) return "(not printable)";
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Maps the first byte of a handshake message to its name and returns nullptr for any other value,
// which describe_msg then shows as "msg #<n>".
const char* message_kind(unsigned char kind) {
  switch (kind) {
    case 0: return "hello request";
    case 1: return "client hello";
    case 2: return "server hello";
    case 3: return "DTLS1/hello verify request";
    case 4: return "new session ticket";
    case 11: return "certificate";
    case 12: return "server key exchange";
    case 13: return "request certificate";
    case 14: return "server finished";
    case 15: return "certificate verify";
    case 16: return "client key exchange";
    case 20: return "finished";
    case 22: return "certificate status";
    case 67: return "next protocol";
    default: return nullptr;
  }
}

std::string session_id(const SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  return ::hex_dump_just_mem(id, length, true);
}

}  // namespace

int verify_callback(int preverify, X509_STORE_CTX* store) {
  const unsigned code = detail::logged(DEBUG);
  // With logging off, OpenSSL's verdict passes through untouched.
  if (code == 0) return preverify;
  const int error = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const std::string dump = printed(X509_STORE_CTX_get_current_cert(store));
  // The error part appears only for a nonzero error. Error 0 leaves all three %s empty, so the
  // line goes straight from the depth to the certificate dump.
  runtime::logging::log(code, "Verify callback: preverify=%d, depth=%d%s%s%s, certificate:\n%s", preverify, depth,
                        error != 0 ? ", error=\"" : "", error != 0 ? X509_verify_cert_error_string(error) : "",
                        error != 0 ? "\"" : "", dump.c_str());
  return preverify;
}

void info_callback(const SSL* ssl, int where, int value) {
  const unsigned code = detail::logged(DEBUG3);
  if (code == 0) return;
  // Connect wins when both bits are set, and neither bit gives "undefined".
  const char* role = (where & SSL_ST_CONNECT) != 0 ? "connect" : (where & SSL_ST_ACCEPT) != 0 ? "accept" : "undefined";
  if ((where & SSL_CB_LOOP) != 0) {
    runtime::logging::log(code, "TLS %s: %s", role, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_ALERT) != 0) {
    runtime::logging::log(code, "TLS %s alert: %s (%s)", (where & SSL_CB_READ) != 0 ? "read" : "write",
                          SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
  } else if ((where & SSL_CB_EXIT) != 0) {
    // Only failed exits are logged: 0 is a failure and a negative value is an error. A positive
    // value, a success, writes nothing.
    if (value == 0) runtime::logging::log(code, "TLS %s: failed in %s", role, SSL_state_string_long(ssl));
    else if (value < 0) runtime::logging::log(code, "TLS %s: error in %s", role, SSL_state_string_long(ssl));
  }
}

int session_created_callback(SSL* ssl, SSL_SESSION* session) {
  if (const unsigned code = detail::logged(DEBUG3))
    runtime::logging::log(code, "Session '%s' created in context %p", session_id(session).c_str(),
                          static_cast<void*>(SSL_get_SSL_CTX(ssl)));
  // Returning 0 tells OpenSSL that the callback kept no reference to the session.
  return 0;
}

void session_removed_callback(SSL_CTX* ctx, SSL_SESSION* session) {
  if (const unsigned code = detail::logged(DEBUG3))
    runtime::logging::log(code, "Session '%s' removed in context %p", session_id(session).c_str(),
                          static_cast<void*>(ctx));
}

std::string describe_msg(int version, int content_type, const void* buf, std::size_t len) {
  // Version 0x0303 gives major 3 and so "SSL3". A major of 0 is shown as "SSL2".
  const int major = (version >> 8) & 0xFF;
  std::string text = "SSL" + std::to_string(major != 0 ? major : 2);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  static const char* const k_crypto[] = {"/TLS1 crypto-premaster", "/TLS1 crypto-cln-random",
                                         "/TLS1 crypto-srv-random", "/TLS1 crypto-master",
                                         "/TLS1 crypto-mac",       "/TLS1 crypto-key",
                                         "/TLS1 crypto-IV",        "/TLS1 crypto-fixed-IV"};
  switch (content_type) {
    case 20: text += " cipher"; break;
    case 21:
      text += " alert, ";
      // An alert's description stops at its level. Byte 1 is "warning" and 2 is "fatal", while any
      // other byte or an empty buffer is "unknown". No message kind follows.
      text += len == 0 ? "unknown" : bytes[0] == 1 ? "warning" : bytes[0] == 2 ? "fatal" : "unknown";
      return text;
    case 22: text += " handshake"; break;
    case 23: text += " data"; break;
    case 256: text += " header"; break;
    default:
      // Types 4097 to 4104 index the table from 0, so 4100 with version 0x0303 gives "SSL3/TLS1
      // crypto-master". Returning here keeps the key bytes out of the text.
      if (content_type >= 4097 && content_type <= 4104) return text + k_crypto[content_type - 4097];
      text += "content type #" + std::to_string(content_type);
  }
  // Every type except alerts gets its first byte named when there are bytes. Version 0x0303, type
  // 22 and first byte 1 give "SSL3 handshake, client hello".
  if (len != 0) {
    text += ", ";
    const char* kind = message_kind(bytes[0]);
    text += kind != nullptr ? kind : "msg #" + std::to_string(bytes[0]);
  }
  return text;
}

void msg_callback(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
  const unsigned code = detail::logged(DEBUG3);
  if (code == 0) return;
  std::string protocol;
  // The connection's own version name wins. Without a connection or a name, version 0x0303 is
  // shown as "SSLv3.3".
  if (const char* v = ssl != nullptr ? SSL_get_version(ssl) : nullptr; v != nullptr) {
    protocol = v;
  } else {
    protocol = "SSLv" + std::to_string((version >> 8) & 0xFF) + "." + std::to_string(version & 0xFF);
  }
  // write_p 0 is input and 1 is output. "byte" takes an "s" unless the length is exactly 1.
  runtime::logging::log(code, "[%s] %s: %s, %lu byte%s", protocol.c_str(),
                        write_p == 0 ? "input" : write_p == 1 ? "output" : "unknown",
                        describe_msg(version, content_type, buf, len).c_str(), static_cast<unsigned long>(len),
                        len == 1 ? "" : "s");
}

void log_session(const char* who, const void* object, const SSL* ssl) {
  const unsigned code = detail::logged(DEBUG3);
  if (code == 0) return;
  const char* version = SSL_get_version(ssl);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const char* cipher_name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
  // Null version or cipher names print as "(null)" instead of reaching printf as null pointers.
  runtime::logging::log(code, "%s implementation @%p %suses session \"%s\" protocol and \"%s\" cipher", who, object,
                        SSL_session_reused(ssl) ? "re-" : "", version != nullptr ? version : "(null)",
                        cipher_name != nullptr ? cipher_name : "(null)");
}

}  // namespace network::tls

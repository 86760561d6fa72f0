// The server certificate policy of the transfer handle: the TLS context set-up, the check of
// the server's certificate by mode (any, valid, kestrel, custom) and the certificate listings
// of the log.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "curl/handle.h"
#include "internet/http/url_parts.h"
#include "internet/module/tunables.h"
#include "module/tls_stat.h"
#include "module/traces.h"
#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"

namespace network {

namespace {

using runtime::logging::msgclass::DEBUG;
using runtime::logging::msgclass::DEBUG3;
using runtime::logging::msgclass::ERROR;
using runtime::logging::msgclass::WARNING;

// The UTF-8 text of the first subject entry with this name; empty when there is none.
std::string subject_entry(X509* cert, int nid) {
  // The search starts after position -1, so it finds the first matching entry; any later entries
  // of the same name are ignored.
  X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted buffer and returns its length, or a negative value
  // on failure.
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return {};
  // The text is copied out before the library's buffer is released.
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// "ORG=<organisation>;CN=<common name>"
std::string cert_text(X509* cert) {
  // A missing entry leaves its field empty, e.g. a certificate with only CN example.com gives
  // "ORG=;CN=example.com".
  return "ORG=" + subject_entry(cert, NID_organizationName) + ";CN=" + subject_entry(cert, NID_commonName);
}

// The certificate as the TLS library prints it, one log line per line of the print.
void list_certificate(unsigned code, X509* cert, const std::string& title, int indent) {
  if (!title.empty()) {
    // "%*s" with an empty string prints indent spaces, then the title by its length. Certificate
    // lines go two columns deeper below a title.
    runtime::logging::log(code, "%*s%.*s", indent, "", static_cast<int>(title.size()), title.data());
    indent += 2;
  }
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before BIO_free. A
  // BIO that cannot be made only skips the listing.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return;
  X509_print(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length > 0 ? length : 0));
  BIO_free(bio);
  // Each piece up to '\n' becomes one log line, with a trailing '\r' dropped. A last piece without
  // '\n' is logged too; a trailing '\n' ends the loop with no empty line, since `at` then equals
  // the size.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > at && text[stop - 1] == '\r') --stop;
    runtime::logging::log(code, "%*s%.*s", indent, "", static_cast<int>(stop - at), text.data() + at);
    at = end + 1;
  }
}

// Logs the title with the count ("empty" for zero or a null stack), then each certificate under
// its index. Store objects without a certificate give null and are skipped but keep their index,
// so the numbering can have gaps.
void list_store(unsigned code, STACK_OF(X509_OBJECT) * objects, const std::string& title, int indent) {
  const int count = objects != nullptr ? sk_X509_OBJECT_num(objects) : 0;
  if (!title.empty()) {
    const std::string number = count == 0 ? std::string("empty") : std::to_string(count);
    runtime::logging::log(code, "%*s%.*s (%s)", indent, "", static_cast<int>(title.size()), title.data(),
                          number.c_str());
    indent += 2;
  }
  for (int i = 0; i < count; ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      list_certificate(code, cert, "Certificate #" + std::to_string(i), indent);
    }
  }
}

// Host names and addresses are checked where the chain is checked.
void expect_host(X509_STORE_CTX* ctx, std::string host) {
  // Brackets and a "%zone" suffix are removed, e.g. "[fe80::1%eth0]" becomes "fe80::1", the form
  // the address check can parse.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::size_t scope = host.find('%');
  if (scope != std::string::npos) host.erase(scope);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // set1_ip_asc returns 1 only for text that parses as an IPv4 or IPv6 address, which is then
  // matched against the certificate's addresses. Any other text is matched as a host name against
  // the certificate's names.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
}

}  // namespace

// Called with each new TLS context, with self being the curl_t given as SSL_CTX_DATA. It installs
// on_verify in place of the TLS library's own chain check, so every server certificate goes
// through the modes there. An exception becomes CURLE_FAILED_INIT, which fails the transfer.
CURLcode curl_t::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
  const detail::tls_client_work_t counted(true);
  auto* me = static_cast<curl_t*>(self);
  try {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_cert_verify_callback(ctx, &curl_t::on_verify, self);
    SSL_CTX_set_info_callback(ctx, &curl_t::on_tls_info);
    // SSL_OP_ALL turns on the TLS library's workarounds for faulty peers; SSLv3 and TLS
    // compression are refused.
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    detail::debug_trace(me->subsystem, "%p: CURL SSL CB: checked reset, SSL cert veryfy CB set", self);
    return CURLE_OK;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, me->subsystem, "Unable to process SSL initialization callback because of %s", &e);
  }
  return CURLE_FAILED_INIT;
}

// Replaces the TLS library's whole certificate check: 1 accepts the server, and 0 rejects it with
// the error left in ctx. Each rejection clears cert_ok, which on_write and perform read. Modes are
// tried in order: any accepts, kestrel pins, and the rest run the chain check with the host.
int curl_t::on_verify(X509_STORE_CTX* ctx, void* self) {
  const detail::tls_client_work_t counted(false);
  auto* me = static_cast<curl_t*>(self);
  try {
    detail::debug_trace(me->subsystem, "%p: SSL cert veryfy CB begin", self);
    const url_parts_t parts{runtime::lstr_t(me->url)};
    const std::string server = parts.base();
    X509* cert = X509_STORE_CTX_get0_cert(ctx);
    if (cert == nullptr) {
      detail::log_at(me->subsystem, ERROR, "Missed certificate for \"%s\"", server.c_str());
      me->cert_ok = false;
      return 0;
    }
    // is_logged gives the log code for DEBUG3, or 0; the listing also needs the x509 debug flag.
    const unsigned listing = runtime::logging::is_logged(me->subsystem, DEBUG3);
    if (http::debug::g_debug_x509_flag && listing != 0) {
      list_certificate(listing, cert, "Verifing certificate, mode '" + network::cert_mode(me->cert_mode) + "'", 0);
    }
    const std::string text = cert_text(cert);
    if (me->cert_mode == cert_mode_t::any) {
      // The user's explicit choice; every certificate it lets through is reported.
      detail::log_at(me->subsystem, WARNING,
                     "Accepting server \"%s\" certificate \"%s\" without verification due to SSL preferences",
                     server.c_str(), text.c_str());
      X509_STORE_CTX_set_error(ctx, X509_V_OK);
      return 1;
    }
    if (me->cert_mode == cert_mode_t::kestrel) {
      // Kestrel accepts only a server certificate identical to one in the store loaded from the CA
      // bundle; neither chain nor host is checked. Example: a store of A and B accepts A and
      // rejects C, even when C is signed by A.
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(X509_STORE_CTX_get0_store(ctx));
      if (http::debug::g_debug_x509_flag && listing != 0) list_store(listing, objects, "Trusted certificate list", 0);
      const int count = objects != nullptr ? sk_X509_OBJECT_num(objects) : 0;
      for (int i = 0; i < count; ++i) {
        X509* trusted = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (trusted != nullptr && X509_cmp(cert, trusted) == 0) {
          detail::log_at(me->subsystem, DEBUG3, "Certificate \"%s\" for \"%s\" accepted (full equivalence with item #%d)",
                         text.c_str(), server.c_str(), i);
          X509_STORE_CTX_set_error(ctx, X509_V_OK);
          return 1;
        }
      }
      detail::log_at(me->subsystem, DEBUG3,
                     "Server \"%s\" certificate \"%s\" is rejected because of there are no one equivalent matched "
                     "certificate",
                     server.c_str(), text.c_str());
      me->cert_ok = false;
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
      return 0;
    }
    expect_host(ctx, parts.host);
    // The host set just before is part of this check, so a name mismatch fails here, and the error
    // text read from ctx below names it.
    const int verified = X509_verify_cert(ctx);
    detail::debug_trace(me->subsystem, "%p: X509_verify_cert -> %d", self, verified);
    if (verified == 1) {
      detail::log_at(me->subsystem, DEBUG3, "Certificate \"%s\" for \"%s\" accepted (verified successfully)",
                     text.c_str(), server.c_str());
      X509_STORE_CTX_set_error(ctx, X509_V_OK);
      return 1;
    }
    detail::log_at(me->subsystem, DEBUG3, "Certificate \"%s\" for \"%s\" is invalid (x509 error: %s)", text.c_str(),
                   server.c_str(), X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    // The received chain is listed only after a failed chain check, and only at DEBUG3.
    me->show_certs();
    me->cert_ok = false;
    return 0;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, me->subsystem, "Unable to process SSL verification callback because of %s", &e);
  }
  // Reached only after an exception: the certificate is rejected, so a failure inside the check
  // never lets it through.
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  me->cert_ok = false;
  return 0;
}

// Static, with no user data, so traces go to the curl HTTP subsystem rather than the handle's own.
// Nothing is logged unless the debug flag and DEBUG for that subsystem are both set.
void curl_t::on_tls_info(const SSL* ssl, int where, int ret) {
  if (!http::debug::g_debug_flag) return;
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_CURL_HTTP, DEBUG);
  if (code == 0) return;
  const void* connection = ssl;
  // Loop steps log the state, and alerts log the type and description carried in ret. At exit, ret
  // 0 logs a failure and a negative ret an error, while a positive ret logs nothing.
  const char* side = (where & SSL_ST_CONNECT) != 0 ? "SSL_connect" : (where & SSL_ST_ACCEPT) != 0 ? "SSL_accept" : "undefined";
  if ((where & SSL_CB_LOOP) != 0) {
    runtime::logging::log(code, "%p: %s: %s", connection, side, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_ALERT) != 0) {
    runtime::logging::log(code, "%p: SSL3 alert %s: %s:%s", connection, (where & SSL_CB_READ) != 0 ? "read" : "write",
                          SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  } else if ((where & SSL_CB_EXIT) != 0) {
    if (ret == 0) runtime::logging::log(code, "%p: %s: failed in %s", connection, side, SSL_state_string_long(ssl));
    else if (ret < 0) runtime::logging::log(code, "%p: %s: error in %s", connection, side, SSL_state_string_long(ssl));
  }
}

}  // namespace network

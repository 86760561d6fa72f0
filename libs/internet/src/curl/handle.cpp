/*
 * Wraps one easy handle of the transfer library. Options go through set_opt, which traces each one
 * and turns a refused option into an exception. perform installs the caller's functions and the
 * certificate settings, then runs the transfer. The static callbacks get the handle back as their
 * self pointer and reach the stored std::function members; they catch exceptions, keep the first
 * one as the cause and return a value that ends the transfer. After a failed transfer, raise
 * builds one text from the servers in use, the library's code and any socket error, and picks
 * SSL_exception or http_exception by the code.
 */
#include "curl/handle.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internet/module/tunables.h"
#include "module/setup_internal.h"
#include "module/traces.h"
#include "network/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/logging/log.h"
#include "runtime/text/dumps.h"
#include "runtime/text/quote.h"
#include "win32/last_error.h"

namespace network {

namespace {

using detail::debug_trace;

// The library codes of TLS and certificate failures.
bool is_tls_failure(CURLcode code) {
  // The code is compared as a plain int against a fixed set. Any code outside the set counts as a
  // non-TLS failure and yields http_exception.
  switch (static_cast<int>(code)) {
    case 35: case 53: case 54: case 58: case 59: case 60: case 64: case 66: case 77: case 80: case 82: case 83:
      return true;
    default:
      return false;
  }
}

// Credentials are shown up to their first ':' and then as "hidden".
std::string hide_password(const char* text) {
  // Example: "user:secret" is shown as "user:hidden", and a text with no ':' is shown whole.
  const char* colon = std::strchr(text, ':');
  return colon == nullptr ? std::string(text) : std::string(text, colon + 1) + "hidden";
}

bool is_credentials(CURLoption option) { return option == CURLOPT_USERPWD || option == CURLOPT_PROXYUSERPWD; }

std::string quoted(const char* data, std::size_t size) {
  std::string out;
  runtime::quote_string(data, static_cast<unsigned>(size), out);
  return out;
}

}  // namespace

curl_t::curl_t(runtime::logging::subsystem_t subsystem) : subsystem(subsystem), handle_(curl_easy_init()) {
  if (handle_ == nullptr) exceptions_namespace::http_exception::raise("failed to create CURL object");
  try {
    // set_defaults throws on a refused option. A constructor that throws runs no destructor, so
    // the handle is cleaned up here before the exception goes on.
    set_defaults();
  } catch (...) {
    curl_easy_cleanup(handle_);
    throw;
  }
  debug_trace(subsystem, "%p: CURL created", static_cast<void*>(this));
}

curl_t::~curl_t() {
  // Debug output is switched off first, so the cleanup below cannot call on_debug.
  curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, nullptr);
  curl_easy_setopt(handle_, CURLOPT_VERBOSE, 0L);
  // The lists are freed only here, in reset and in clear_dns_hints, because the library reads them
  // by pointer during transfers.
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_list_);
  curl_easy_cleanup(handle_);
  debug_trace(subsystem, "%p: CURL destroyed", static_cast<void*>(this));
}

void curl_t::set_defaults() {
  set_opt(CURLOPT_TCP_NODELAY, 1L, "TCP_NODELAY");
  // Reads of up to 256 KiB: a long body comes in a few reads a megabyte, each taking what the
  // socket holds, not in one read and one wait for the socket per 64 KiB. The library takes
  // this buffer anew for every transfer: larger ones would be mapped and unmapped each time.
  set_opt(CURLOPT_BUFFERSIZE, 256L << 10, "BUFFERSIZE");
  // The open-socket callback is part of the defaults so that it survives reset; without it
  // socket_error_ and socket_opened_ would never be set.
  set_opt(CURLOPT_OPENSOCKETFUNCTION, reinterpret_cast<const void*>(&curl_t::on_open_socket), "OPENSOCKETFUNCTION");
  set_opt(CURLOPT_OPENSOCKETDATA, static_cast<const void*>(this), "OPENSOCKETDATA");
}

void curl_t::reset() {
  // curl_easy_reset drops every option, including HTTPHEADER, so the header list can be freed.
  // resolve_list_ is kept so that a later clear_dns_hints can still turn its entries into
  // removals.
  curl_easy_reset(handle_);
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  set_defaults();
  debug_trace(subsystem, "%p: CURL resetted", static_cast<void*>(this));
}

std::string curl_t::complete_text(std::string text, CURLcode code, int socket_error) const {
  if (!servers_.empty()) text += " (servers: " + servers_ + ")";
  text += runtime::d_format(" because of %s (error %d)", curl_easy_strerror(code), static_cast<int>(code));
  if (socket_error != 0) {
    // errno and the Windows last error are both set from socket_error, so get_last_error reports
    // that socket's reason and not whatever later calls left behind.
    errno = socket_error;
    win32::set_last_error(win32::from_errno(socket_error));
    const runtime::error_saver_t saver;
    text += " because of unable to open socket because of " + get_last_error(saver);
  }
  return text;
}

void curl_t::raise(std::string text, CURLcode code, int socket_error) const {
  text = complete_text(std::move(text), code, socket_error);
  // When a callback failure was kept, the new exception carries it as the cause. The TLS check
  // picks the exception type in both branches. Each raise call never returns, so a later one is
  // reached only when the earlier ones did not apply.
  if (callback_error_ != nullptr) {
    if (is_tls_failure(code)) exceptions_namespace::SSL_exception::raise_because(*callback_error_, "%s", text.c_str());
    exceptions_namespace::http_exception::raise_because(*callback_error_, "%s", text.c_str());
  }
  if (is_tls_failure(code)) exceptions_namespace::SSL_exception::raise("%s", text.c_str());
  exceptions_namespace::http_exception::raise("%s", text.c_str());
}

void curl_t::set_opt(CURLoption option, long value, const char* name) {
  // The option is traced before it is set, so the trace also shows an option that was then
  // refused.
  debug_trace(subsystem, "%p: CURL set option %s #%d to #%ld", static_cast<void*>(this), name, static_cast<int>(option),
              value);
  const CURLcode code = curl_easy_setopt(handle_, option, value);
  if (code != CURLE_OK) {
    raise(runtime::d_format("failed to set %s client option '%s' (#%d) to '%ld'", proto_name(proto).c_str(), name,
                            static_cast<int>(option), value),
          code);
  }
}

void curl_t::set_opt(CURLoption option, const char* value, const char* name) {
  // A null value is shown as "(null)". User and password options pass through hide_password, so
  // neither the trace nor the failure text holds the password.
  const std::string shown = value == nullptr ? std::string("(null)")
                            : is_credentials(option) ? hide_password(value)
                                                     : std::string(value);
  debug_trace(subsystem, "%p: CURL set option %s #%d to \"%s\"", static_cast<void*>(this), name,
              static_cast<int>(option), shown.c_str());
  const CURLcode code = curl_easy_setopt(handle_, option, value);
  if (code != CURLE_OK) {
    raise(runtime::d_format("failed to set %s client option '%s' (#%d) to '%s'", proto_name(proto).c_str(), name,
                            static_cast<int>(option), shown.c_str()),
          code);
  }
}

void curl_t::set_opt(CURLoption option, const void* value, const char* name) {
  debug_trace(subsystem, "%p: CURL set option %s #%d to %p", static_cast<void*>(this), name, static_cast<int>(option),
              value);
  const CURLcode code = curl_easy_setopt(handle_, option, value);
  if (code != CURLE_OK) {
    // The pointer value appears as an unsigned number in the failure text.
    raise(runtime::d_format("failed to set %s client option '%s' (#%d) to '%lu'", proto_name(proto).c_str(), name,
                            static_cast<int>(option), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(value))),
          code);
  }
}

void curl_t::get_info(CURLINFO info, void* result) {
  const CURLcode code = curl_easy_getinfo(handle_, info, result);
  if (code != CURLE_OK) {
    raise(runtime::d_format("failed to get %s client info #%d", proto_name(proto).c_str(), static_cast<int>(info)), code);
  }
}

int curl_t::response_code() {
  long code = -1;
  get_info(CURLINFO_RESPONSE_CODE, &code);
  // The library reports 0 while no answer has been received; that is turned into -1.
  return code == 0 ? -1 : static_cast<int>(code);
}

std::uint32_t curl_t::content_length() {
  curl_off_t length = -1;
  get_info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The library gives -1 when no length was announced.
  return length < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
}

void curl_t::add_header(const std::string& line) {
  // Lines are traced for every protocol but kept only for http and https.
  const bool http = proto == net_proto::http || proto == net_proto::https;
  if (http::debug::g_debug_flag) {
    std::string shown = line;
    // A line is hidden only when it equals an entry of secure_headers as a whole. The name before
    // ':' then stays, e.g. "Authorization: Basic x" is traced as "Authorization: hidden".
    if (!http::debug::g_show_secure_headers && secure_headers != nullptr &&
        std::find(secure_headers->begin(), secure_headers->end(), line) != secure_headers->end()) {
      shown = line.substr(0, line.find(':')) + ": hidden";
    }
    debug_trace(subsystem, http ? "%p: CURL add HTTP header '%.*s'" : "%p: CURL ignore HTTP header '%.*s'",
                static_cast<void*>(this), static_cast<int>(shown.size()), shown.data());
  }
  if (!http) return;
  // curl_slist_append returns null on failure and leaves the old list intact, so header_list_ is
  // replaced only on success.
  curl_slist* list = curl_slist_append(header_list_, line.c_str());
  if (list == nullptr) raise("failed to add a header line", CURLE_OUT_OF_MEMORY);
  header_list_ = list;
}

void curl_t::set_dns_hints(const std::list<std::string>& hints) {
  if (hints.empty()) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!_hints.empty()");
  // Earlier entries are first turned into removals, and the new entry is appended behind them in
  // the same list. One install then both drops the old records and adds the new one.
  clear_dns_hints();
  servers_ = hints.front();
  // servers_ still names the bracketed entry, for use in failure texts.
  if (servers_.starts_with('[')) return;
  debug_trace(subsystem, "%p: CURL add DNS record '%s'", static_cast<void*>(this), servers_.c_str());
  curl_slist* list = curl_slist_append(resolve_list_, servers_.c_str());
  if (list == nullptr) raise("failed to add a resolve entry", CURLE_OUT_OF_MEMORY);
  resolve_list_ = list;
}

void curl_t::clear_dns_hints() {
  servers_.clear();
  if (resolve_list_ == nullptr) return;
  debug_trace(subsystem, "%p: CURL remove previous DNS records", static_cast<void*>(this));
  curl_slist* removals = nullptr;
  for (const curl_slist* entry = resolve_list_; entry != nullptr; entry = entry->next) {
    if (entry->data[0] == '-') continue;
    curl_slist* list = curl_slist_append(removals, (std::string("-") + entry->data).c_str());
    if (list == nullptr) {
      // On failure the partial list is freed, and resolve_list_ keeps its old entries.
      curl_slist_free_all(removals);
      raise("failed to add a resolve entry", CURLE_OUT_OF_MEMORY);
    }
    removals = list;
  }
  curl_slist_free_all(resolve_list_);
  resolve_list_ = removals;
}

// Only stores the values. perform reads these fields and the policy text built from them at the
// next transfer.
void curl_t::set_cert_mode(cert_mode_t mode, const std::string& ca, const std::string& crl) {
  cert_mode = mode;
  ca_file = ca;
  crl_file = crl;
  debug_trace(subsystem, "%p: CURL cert mode set to #%d '%s'", static_cast<void*>(this), static_cast<int>(mode),
              ca_file.c_str());
}

// Example: ca "a" with crl "b" and ca "ab" with an empty crl would give the same text without the
// separators. With them, "<mode>\0a\0b" and "<mode>\0ab\0" differ.
std::string curl_t::cert_policy(cert_mode_t mode, const std::string& ca, const std::string& crl) {
  // NUL cannot occur in a path: the fields cannot run into each other.
  return std::to_string(static_cast<int>(mode)) + '\0' + ca + '\0' + crl;
}

bool curl_t::uses_tls() const {
  return proto == net_proto::https || proto == net_proto::ftps || proto == net_proto::smbs;
}

// For a protocol outside uses_tls the flag is ignored. Nothing in this file sets cert_ok back to
// true, so after one rejection every later body on this handle is refused.
bool curl_t::cert_accepted() const { return cert_ok || !uses_tls(); }

void curl_t::perform(const std::string& target, data_fn_t header, data_fn_t write, debug_fn_t debug, stop_fn_t stop) {
  detail::log_at(subsystem, runtime::logging::msgclass::DEBUG3, "Perform request \"%s\"", target.c_str());
  // The functions are kept in members because the static callbacks reach them only through this.
  header_fn_ = std::move(header);
  write_fn_ = std::move(write);
  debug_fn_ = std::move(debug);
  stop_fn_ = std::move(stop);
  url = target;
  // Per-transfer state starts fresh, so a failure text never carries a cause or socket error from
  // an earlier transfer.
  callback_error_.reset();
  socket_error_ = 0;
  socket_opened_ = false;

  if (header_fn_) {
    set_opt(CURLOPT_HEADERFUNCTION, reinterpret_cast<const void*>(&curl_t::on_header), "HEADERFUNCTION");
    set_opt(CURLOPT_HEADERDATA, static_cast<const void*>(this), "HEADERDATA");
  } else {
    // An empty function installs a null callback, so the library's own default applies to that
    // stream.
    set_opt(CURLOPT_HEADERFUNCTION, static_cast<const void*>(nullptr), "HEADERFUNCTION");
    set_opt(CURLOPT_HEADERDATA, static_cast<const void*>(nullptr), "HEADERDATA");
  }
  if (write_fn_) {
    set_opt(CURLOPT_WRITEFUNCTION, reinterpret_cast<const void*>(&curl_t::on_write), "WRITEFUNCTION");
    set_opt(CURLOPT_WRITEDATA, static_cast<const void*>(this), "WRITEDATA");
  } else {
    set_opt(CURLOPT_WRITEFUNCTION, static_cast<const void*>(nullptr), "WRITEFUNCTION");
    set_opt(CURLOPT_WRITEDATA, static_cast<const void*>(nullptr), "WRITEDATA");
  }
  if (debug_fn_) {
    set_opt(CURLOPT_DEBUGFUNCTION, reinterpret_cast<const void*>(&curl_t::on_debug), "DEBUGFUNCTION");
    set_opt(CURLOPT_DEBUGDATA, static_cast<const void*>(this), "DEBUGDATA");
    set_opt(CURLOPT_VERBOSE, 1L, "VERBOSE");
  } else {
    set_opt(CURLOPT_DEBUGFUNCTION, static_cast<const void*>(nullptr), "DEBUGFUNCTION");
    set_opt(CURLOPT_VERBOSE, 0L, "VERBOSE");
  }
  // The body and header callbacks see the caller's wish to stop only when data comes; the
  // progress callback is called while a transfer waits too.
  if (stop_fn_) {
    set_opt(CURLOPT_XFERINFOFUNCTION, reinterpret_cast<const void*>(&curl_t::on_progress), "XFERINFOFUNCTION");
    set_opt(CURLOPT_XFERINFODATA, static_cast<const void*>(this), "XFERINFODATA");
    set_opt(CURLOPT_NOPROGRESS, 0L, "NOPROGRESS");
  } else {
    set_opt(CURLOPT_XFERINFOFUNCTION, static_cast<const void*>(nullptr), "XFERINFOFUNCTION");
    set_opt(CURLOPT_NOPROGRESS, 1L, "NOPROGRESS");
  }

  if (is_ssl_proto(proto)) {
    debug_trace(subsystem, "%p: CURL in SSL mode", static_cast<void*>(this));
    // Sessions are taken up again only by handles of the same certificate policy.
    set_opt(CURLOPT_SHARE, static_cast<const void*>(detail::curl_share(cert_policy())), "SHARE");
    set_opt(CURLOPT_SSL_CTX_FUNCTION, reinterpret_cast<const void*>(&curl_t::on_ssl_ctx), "SSL_CTX_FUNCTION");
    set_opt(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(this), "SSL_CTX_DATA");
    // The peer check is off only in any mode. The library's host check is always off because
    // on_verify checks the host inside the chain check through expect_host.
    set_opt(CURLOPT_SSL_VERIFYPEER, cert_mode == cert_mode_t::any ? 0L : 1L, "SSL_VERIFYPEER");
    set_opt(CURLOPT_SSL_VERIFYHOST, 0L, "SSL_VERIFYHOST");
    // CERTINFO makes the library keep the received chain, which show_certs reads.
    set_opt(CURLOPT_CERTINFO, 1L, "CERTINFO");
    if (!ca_file.empty()) {
      // The bundle alone is trusted, not the system's certificate directory besides it.
      set_opt(CURLOPT_CAINFO, ca_file.c_str(), "CAINFO");
      set_opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CAPATH");
    }
    if (!crl_file.empty()) {
      // A revocation path that is not a file is skipped without notice in any and kestrel modes
      // and for protocols outside uses_tls. Only valid and custom modes raise.
      if (runtime::file_t(crl_file).is_file()) {
        set_opt(CURLOPT_CRLFILE, crl_file.c_str(), "CRLFILE");
      } else if (uses_tls() && (cert_mode == cert_mode_t::valid || cert_mode == cert_mode_t::custom)) {
        // A revocation list that was asked for is never silently left out.
        exceptions_namespace::SSL_exception::raise(
            "failed to perform \"%s\" client operation because of certificate revocation list \"%s\" is not a "
            "readable file",
            proto_name(proto).c_str(), crl_file.c_str());
      }
    }
  } else {
    debug_trace(subsystem, "%p: CURL NOT in SSL mode", static_cast<void*>(this));
    set_opt(CURLOPT_SSL_CTX_FUNCTION, static_cast<const void*>(nullptr), "SSL_CTX_FUNCTION");
    set_opt(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(nullptr), "SSL_CTX_DATA");
    set_opt(CURLOPT_SSL_VERIFYPEER, 0L, "SSL_VERIFYPEER");
    set_opt(CURLOPT_SSL_VERIFYHOST, 0L, "SSL_VERIFYHOST");
  }

  // Lists are passed by pointer, possibly null, which clears an earlier setting; the library reads
  // them during the transfer.
  set_opt(CURLOPT_URL, url.c_str(), "URL");
  set_opt(CURLOPT_HTTPHEADER, static_cast<const void*>(header_list_), "HTTPHEADER");
  set_opt(CURLOPT_RESOLVE, static_cast<const void*>(resolve_list_), "RESOLVE");
  debug_trace(subsystem, "%p: CURL going to perform", static_cast<void*>(this));

  const CURLcode code = curl_easy_perform(handle_);
  debug_trace(subsystem, "%p: CURL perform complete code is %d, %s", static_cast<void*>(this), static_cast<int>(code),
              code == CURLE_OK ? "OK" : "failed");
  if (code == CURLE_OK) return;
  // A rejected certificate makes on_write return 0, which the library reports as a write error.
  // That case becomes an SSL_exception naming the policy instead of a generic write failure.
  if (!cert_ok && code == CURLE_WRITE_ERROR && uses_tls()) {
    show_certs();
    exceptions_namespace::SSL_exception::raise(
        "failed to perform https client operation because of server SSL certificate does not conform to security "
        "policies");
  }
  // The reason of a socket that could not be opened only where no other was: else the failure
  // is that of the connection made on another address.
  raise("failed to perform \"" + proto_name(proto) + "\" client operation", code, socket_opened_ ? 0 : socket_error_);
}

// Only the first exception is kept, and only shell exceptions can be copied. A failed copy is
// swallowed because this runs inside callbacks that must not throw.
void curl_t::keep_callback_error(const std::exception& e) noexcept {
  if (callback_error_ != nullptr) return;
  if (const auto* shell = dynamic_cast<const exceptions::impl::exception::shell*>(&e)) {
    try {
      callback_error_ = std::make_unique<exceptions::impl::exception::shell>(*shell);
    } catch (...) {
    }
  }
}

std::size_t curl_t::on_header(char* block, std::size_t size, std::size_t count, void* self) {
  auto* me = static_cast<curl_t*>(self);
  const std::size_t length = size * count;
  try {
    if (http::debug::g_debug_flag) {
      debug_trace(me->subsystem, "%p: CURL header CB <%s>", self, quoted(block, length).c_str());
    }
    // Any return other than length makes the library end the transfer with a write error; the 0
    // returned after an exception does that.
    return me->header_fn_(block, static_cast<unsigned>(length));
  } catch (const std::exception& e) {
    exceptions::impl::log(0, me->subsystem, "Unable to process header callback because of %s", &e);
    me->keep_callback_error(e);
  } catch (...) {
    exceptions::impl::log(0, me->subsystem, "Unable to process header callback because of %s", nullptr);
  }
  return 0;
}

std::size_t curl_t::on_write(char* block, std::size_t size, std::size_t count, void* self) {
  auto* me = static_cast<curl_t*>(self);
  const std::size_t length = size * count;
  try {
    debug_trace(me->subsystem, "%p: CURL message CB: %lu bytes block", self, static_cast<unsigned long>(length));
    // The body is handed over only while the certificate is accepted. Otherwise 0 ends the
    // transfer as a write error, which perform maps to SSL_exception.
    if (me->cert_accepted()) return me->write_fn_(block, static_cast<unsigned>(length));
    detail::log_at(me->subsystem, runtime::logging::msgclass::ERROR, "Certificate for \"%s\" was not verified",
                   me->url.c_str());
  } catch (const std::exception& e) {
    exceptions::impl::log(0, me->subsystem, "Unable to process message callback because of %s", &e);
    me->keep_callback_error(e);
  } catch (...) {
    exceptions::impl::log(0, me->subsystem, "Unable to process message callback because of %s", nullptr);
  }
  return 0;
}

int curl_t::on_debug(CURL*, curl_infotype type, char* block, std::size_t size, void* self) {
  auto* me = static_cast<curl_t*>(self);
  try {
    if (http::debug::g_debug_flag) {
      if (type == CURLINFO_TEXT) debug_trace(me->subsystem, "%p: CURL debug CB <%s>", self, quoted(block, size).c_str());
      else debug_trace(me->subsystem, "%p: CURL debug CB type=%d, %lu bytes data", self, static_cast<int>(type),
                       static_cast<unsigned long>(size));
    }
    // The function's result goes straight back to the library. Exceptions here are logged but not
    // kept as the cause.
    return me->debug_fn_(static_cast<int>(type), block, static_cast<unsigned>(size));
  } catch (const std::exception& e) {
    exceptions::impl::log(0, me->subsystem, "Unable to process debug callback because of %s", &e);
  } catch (...) {
    exceptions::impl::log(0, me->subsystem, "Unable to process debug callback because of %s", nullptr);
  }
  return 0;
}

int curl_t::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* me = static_cast<curl_t*>(self);
  try {
    // A nonzero return aborts the transfer. A stop function that throws also leads to 1, so an
    // exception ends the transfer.
    return me->stop_fn_() ? 1 : 0;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, me->subsystem, "Unable to process progress callback because of %s", &e);
    me->keep_callback_error(e);
  } catch (...) {
    exceptions::impl::log(0, me->subsystem, "Unable to process progress callback because of %s", nullptr);
  }
  return 1;
}

curl_socket_t curl_t::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  // errno is read right after socket(), before another call can change it. Each failure overwrites
  // socket_error_, so the last one is kept, and one success sets socket_opened_ for the rest of
  // the transfer.
  const curl_socket_t opened = ::socket(address->family, address->socktype, address->protocol);
  auto* me = static_cast<curl_t*>(self);
  if (opened == CURL_SOCKET_BAD) me->socket_error_ = errno;
  else me->socket_opened_ = true;
  return opened;
}

void curl_t::show_certs() {
  // The level is checked first, so no certificate info is fetched when nothing would be logged.
  if (runtime::logging::is_logged(subsystem, runtime::logging::msgclass::DEBUG3) == 0) return;
  try {
    curl_certinfo* info = nullptr;
    // get_info raises on failure. The exception is caught below, so show_certs never replaces the
    // failure that on_verify or perform reports right after it.
    get_info(CURLINFO_CERTINFO, &info);
    if (info == nullptr || info->num_of_certs <= 0) return;
    detail::log_at(subsystem, runtime::logging::msgclass::DEBUG3, "Total %d certificate%s", info->num_of_certs,
                   runtime::plural_suffix(info->num_of_certs, grammar_n::str_s, grammar_n::str_empty));
    for (int i = 0; i < info->num_of_certs; ++i) {
      detail::log_at(subsystem, runtime::logging::msgclass::DEBUG3, "  Certificate #%d", i);
      for (const curl_slist* line = info->certinfo[i]; line != nullptr; line = line->next) {
        detail::log_at(subsystem, runtime::logging::msgclass::DEBUG3, "    %s", line->data);
      }
    }
  } catch (const std::exception& e) {
    exceptions::impl::log(0, subsystem, "Unable to retrieve certificate information because of %s", &e);
  }
}

}  // namespace network

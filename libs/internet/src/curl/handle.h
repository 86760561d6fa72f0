// network::curl_t: one easy handle of the transfer library and what must live as long as it:
// the extra header lines, the resolve entries, the certificate settings of the request and
// the callbacks of a transfer. Failures of the library become exceptions with uniform
// texts: SSL_exception for TLS and certificate failures, http_exception for the others.
#pragma once

#include <curl/curl.h>
#include <openssl/ossl_typ.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "internet/http/settings.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/subsystem.h"

namespace network {

class curl_t {
 public:
  using data_fn_t = std::function<unsigned(const char*, unsigned)>;
  using debug_fn_t = std::function<int(int, char*, unsigned)>;
  // Asked while a transfer runs, also while no data comes (about once a second then); true
  // ends the transfer.
  using stop_fn_t = std::function<bool()>;

  // http_exception "failed to create CURL object" when the library gives no handle.
  explicit curl_t(runtime::logging::subsystem_t subsystem);
  ~curl_t();
  curl_t(const curl_t&) = delete;
  curl_t& operator=(const curl_t&) = delete;

  // Back to the library's defaults, keeping the open connections and the resolve entries.
  void reset();

  // A refused option throws; `name` is the option's name for traces and texts.
  void set_opt(CURLoption option, long value, const char* name);
  void set_opt(CURLoption option, const char* value, const char* name);
  void set_opt(CURLoption option, const void* value, const char* name);
  void get_info(CURLINFO info, void* result);
  // The status code of the answer; -1 when there is none.
  int response_code();
  // The announced body length; 0xFFFFFFFF when none was announced.
  std::uint32_t content_length();

  // HTTP and HTTPS only; other protocols ignore header lines.
  void add_header(const std::string& line);
  // Installs the first entry ("host:port:address"); the entries of earlier calls are removed.
  // An entry "[address]:port" names an IPv6 literal, which the library reaches as written: it
  // is shown in failure texts but installs nothing.
  void set_dns_hints(const std::list<std::string>& hints);
  void clear_dns_hints();

  void set_cert_mode(cert_mode_t mode, const std::string& ca_file, const std::string& crl_file);
  // Everything the check of the server's certificate depends on, as one text: the mode, the CA
  // bundle (in kestrel mode the certificates it pins) and the revocation list. A TLS session or
  // connection taken up again skips the check, so only requests of equal texts share them.
  static std::string cert_policy(cert_mode_t mode, const std::string& ca_file, const std::string& crl_file);
  std::string cert_policy() const { return cert_policy(cert_mode, ca_file, crl_file); }
  // https, ftps and smbs: the protocols that run over TLS (SFTP and SCP take key settings).
  bool uses_tls() const;
  // False once a server certificate was rejected on this handle (for https, ftps and smbs).
  bool cert_accepted() const;
  // Logs the certificate chain the library received.
  void show_certs();

  // Runs one transfer of `url`; empty functions are not installed. A transfer that `stop`
  // ended fails with the library's code 42 (aborted by callback).
  void perform(const std::string& url, data_fn_t header, data_fn_t write, debug_fn_t debug, stop_fn_t stop = {});

  net_proto proto = net_proto::http;
  runtime::logging::subsystem_t subsystem;
  // Header lines shown hidden in traces (the client's secure lines); may be null.
  const std::list<std::string>* secure_headers = nullptr;

  // Fields the certificate policy reads.
  cert_mode_t cert_mode = cert_mode_t::valid;
  std::string ca_file;
  std::string crl_file;
  bool cert_ok = true;
  std::string url;

 private:
  static std::size_t on_header(char* block, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* block, std::size_t size, std::size_t count, void* self);
  static int on_debug(CURL* handle, curl_infotype type, char* block, std::size_t size, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // Opens the sockets of the transfers, keeping why one could not be opened: the library's
  // own text for that names a connection that failed, not the process's limit.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  // The certificate policy (cert_policy.cpp): the TLS context set-up, the check of the
  // server's certificate and the handshake trace.
  static CURLcode on_ssl_ctx(CURL* handle, void* ssl_ctx, void* self);
  static int on_verify(X509_STORE_CTX* ctx, void* self);
  static void on_tls_info(const SSL* ssl, int where, int ret);

  void set_defaults();
  // Keeps the first failure a callback caught during a transfer, as the reason of its error.
  void keep_callback_error(const std::exception& e) noexcept;
  // The text of a library failure: what, the servers in use, the library's text and code,
  // and the system's reason for a socket that could not be opened (`socket_error`, errno).
  std::string complete_text(std::string text, CURLcode code, int socket_error = 0) const;
  [[noreturn]] void raise(std::string text, CURLcode code, int socket_error = 0) const;

  CURL* handle_;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string servers_;
  data_fn_t header_fn_;
  data_fn_t write_fn_;
  debug_fn_t debug_fn_;
  stop_fn_t stop_fn_;
  std::unique_ptr<exceptions::impl::exception::shell> callback_error_;
  // The errno of the last socket of this transfer that could not be opened (0: none), and
  // whether one was opened.
  int socket_error_ = 0;
  bool socket_opened_ = false;
};

}  // namespace network

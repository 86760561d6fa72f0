// network::emailer_t: sends mail over SMTP or SMTPS for one server and one sender. The
// constructor configures the transfer once (login, mechanisms, TLS, time limit) and resolves the
// server; every send() builds one MIME message (internet/mail/message.h) and transfers it on the
// calling thread. A failed transfer is reported in `error`, not thrown. An attachment whose
// name is not printable ASCII goes with an RFC 2231 `filename*` parameter in UTF-8.
#pragma once

#include <memory>
#include <string>

#include "internet/mail/message.h"

namespace network {

class emailer_t {
 public:
  // `host` a name or an address, an IPv6 one with or without brackets and with an optional
  // scope, an interface's number or name ("::1", "[::1]", "[fe80::1%eth0]");
  // `port` empty: the scheme's default; `user` empty: no login. The auth_ switches allow the
  // mechanisms; `ssl` speaks TLS from the first byte ("smtps"), `starttls` upgrades a plain
  // connection; `verify` checks the server certificate and host name against `ca_file` (empty:
  // the system's bundle) when TLS is used. Throws network_exception when the transfer library
  // gives no handle, the host is malformed or does not resolve, or a scope names no interface;
  // api_exception for a sender with a line break.
  emailer_t(const char* from, const char* host, const char* port, const char* user, const char* password,
            bool starttls, bool auth_plain, bool auth_login, bool auth_cram_md5, bool auth_digest_md5, bool auth_ntlm,
            bool ssl, bool verify, const char* ca_file, bool debug, long connect_timeout);
  ~emailer_t();
  emailer_t(const emailer_t&) = delete;
  emailer_t& operator=(const emailer_t&) = delete;

  // Sends one message. `error` is emptied first and holds the transfer library's text after a
  // failed transfer. Throws when an attachment cannot be read or a recipient or content type
  // holds a line break; nothing is sent then.
  void send(const std::string& body, const std::string& subject, const email::user_headers_t& headers,
            const email::addr_list_t& to, const email::attach_list_t& attachments,
            const email::user_headers_t& body_headers);

  std::string error;

  class impl_t;

 private:
  std::unique_ptr<impl_t> impl;
};

}  // namespace network

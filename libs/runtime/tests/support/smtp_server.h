// A local SMTP peer (python3-aiosmtpd with smtp_server.py beside this file): plain SMTP,
// STARTTLS or SMTPS with test certificates, optionally requiring a login, on a port of 127.0.0.1
// (or of [::1]) that it picks itself. It keeps every message it accepts, exactly as received, for
// the test to compare; stopped by its process id.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct smtp_server_options_t {
  unsigned short port = 0;  // 0: a port the server picks; else one it binds with SO_REUSEPORT (held_tcp_port_t)
  bool smtps = false;     // TLS from the first byte
  bool starttls = false;  // STARTTLS required before the mail
  std::string certificate{};  // PEM; with TLS and empty: a self-signed pair for localhost and 127.0.0.1
  std::string key{};
  std::string user{};       // empty: no login; else PLAIN or LOGIN with these credentials is required
  std::string password{};
  bool ipv6 = false;  // on [::1] instead of 127.0.0.1 (ipv6_loopback_unavailable)
};

struct smtp_message_t {
  std::string from;
  std::vector<std::string> to;
  std::string login;  // the user that logged in; empty without a login
  std::string data;   // the message as received, lines ending with CR LF
};

class smtp_server_t {
 public:
  // Throws std::runtime_error when aiosmtpd is missing or the server does not start.
  explicit smtp_server_t(smtp_server_options_t options = {});
  ~smtp_server_t();
  smtp_server_t(const smtp_server_t&) = delete;
  smtp_server_t& operator=(const smtp_server_t&) = delete;

  unsigned short port() const { return port_; }
  const std::string& certificate() const { return certificate_; }
  // The messages accepted so far, in order.
  std::vector<smtp_message_t> messages() const;

  static std::string unavailable();

 private:
  temp_dir_t dir_{"kst-smtp"};
  unsigned short port_ = 0;
  std::string certificate_;
  child_process_t process_;
};

}  // namespace kst_testing

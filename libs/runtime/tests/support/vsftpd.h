// vsftpd as a local FTP peer: anonymous read-only access to a directory, plain FTP or implicit
// FTPS (TLS from the first byte), on a free port of 127.0.0.1 (or of [::1]), stopped by its
// process id.
// vsftpd confines anonymous users with chroot, so it runs only as root.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct vsftpd_options_t {
  std::string root{};          // served to anonymous users; made readable by them (0755)
  bool implicit_tls = false;
  std::string certificate{};   // PEM; with TLS and empty: a self-signed pair for localhost and 127.0.0.1
  std::string key{};
  bool ipv6 = false;  // on [::1] instead of 127.0.0.1 (ipv6_loopback_unavailable)
};

class vsftpd_t {
 public:
  // Throws std::runtime_error when vsftpd is missing, the process is not root, or the server
  // does not start (the text holds its log).
  explicit vsftpd_t(vsftpd_options_t options);
  ~vsftpd_t();
  vsftpd_t(const vsftpd_t&) = delete;
  vsftpd_t& operator=(const vsftpd_t&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>", or "[::1]:<port>" with ipv6

  // Empty when the server can run here, else why not.
  static std::string unavailable();

 private:
  temp_dir_t dir_{"kst-vsftpd"};
  unsigned short port_ = 0;
  bool ipv6_ = false;
  child_process_t process_;
};

}  // namespace kst_testing

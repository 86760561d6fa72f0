// OpenSSH's sshd as a local SSH, SFTP and SCP peer: its own host key and authorised keys in a
// private directory, a free port of 127.0.0.1, public key logins (and, when asked, password
// logins), stopped by its process id. sshd keeps its privilege separation in /run/sshd, which
// is made when missing; it runs only as root.
//
// sshd checks passwords against /etc/shadow. For a password login it runs in a private mount
// namespace of its own, where a copy of that file that holds the test's password is mounted
// over it; the system's file is never changed.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

// A key pair made by ssh-keygen (Ed25519, no passphrase).
struct ssh_key_files_t {
  std::string private_key;  // path
  std::string public_key;   // path
};
// Makes the pair at `path` and `path` + ".pub"; throws std::runtime_error on failure.
ssh_key_files_t make_ssh_key(const std::string& path);

struct sshd_options_t {
  std::string authorized_key{};  // the text of a public key file
  std::string password{};        // non-empty: the current user may log in with it too
  std::string log_level{};       // sshd's LogLevel; empty: its default
  bool ipv6 = false;             // listening on [::1] as well, on the same port (ipv6_loopback_unavailable)
};

class sshd_t {
 public:
  // Logins of the current user with `authorized_key` (the text of a public key file). Throws
  // std::runtime_error when sshd is missing, the process is not root, or it does not start.
  explicit sshd_t(const std::string& authorized_key) : sshd_t(sshd_options_t{authorized_key, {}, {}}) {}
  // The same with the options; a password also needs unshare and nsenter (util-linux) and
  // the openssl tool.
  explicit sshd_t(const sshd_options_t& options);
  ~sshd_t();
  sshd_t(const sshd_t&) = delete;
  sshd_t& operator=(const sshd_t&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;   // "127.0.0.1:<port>"
  std::string address6() const;  // "[::1]:<port>", where it listens with ipv6
  // The line a known-hosts file holds for this server.
  std::string known_hosts_line() const;
  // The SHA-256 fingerprint of the host key in base64, as "ssh-keygen -l" shows it after "SHA256:".
  std::string fingerprint() const;
  // The SHA-1 digest of the host key in upper-case hexadecimal (40 characters).
  std::string sha1_fingerprint() const;
  std::string log() const;

  static std::string unavailable();

 private:
  // The host key in the SSH wire format.
  std::string host_key_blob() const;
  // Starts the process that holds the private mount namespace and mounts the password file
  // there; returns the holder's process id as text.
  std::string private_shadow(const std::string& password);

  temp_dir_t dir_{"kst-sshd"};
  unsigned short port_ = 0;
  std::string host_public_key_;
  child_process_t namespace_holder_;
  child_process_t process_;
};

}  // namespace kst_testing

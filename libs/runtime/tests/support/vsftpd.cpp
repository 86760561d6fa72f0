/*
 * Runs vsftpd in the foreground as a child process for anonymous read-only FTP, plain or implicit
 * FTPS, from a config written into a temporary directory. The port is chosen at start and the
 * process is stopped on destruction.
 */
#include "vsftpd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "local_peer.h"
#include "test_pki.h"

namespace kst_testing {

std::string vsftpd_t::unavailable() {
  if (find_program("vsftpd").empty()) return "vsftpd is not installed";
  // Checked after the program lookup, so a missing install is reported before a missing root.
  if (::geteuid() != 0) return "vsftpd runs anonymous sessions in a chroot, which needs root";
  return {};
}

vsftpd_t::vsftpd_t(vsftpd_options_t options) : ipv6_(options.ipv6) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  // An empty directory serves as secure_chroot_dir, and the served root is made readable by all
  // (0755) before the config names both.
  const std::string& d = dir_.path();
  ::mkdir((d + "/empty").c_str(), 0755);
  ::chmod(options.root.c_str(), 0755);
  // vsftpd listens on one address family: the other is switched off.
  std::string config =
      std::string(options.ipv6 ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n"
                               : "listen=YES\nlisten_address=127.0.0.1\n") +
      "background=NO\nanonymous_enable=YES\nno_anon_password=NO\nanon_root=" +
      options.root + "\nlocal_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=" + d +
      "/empty\npasv_enable=YES\npasv_address=127.0.0.1\nseccomp_sandbox=NO\nxferlog_enable=YES\n"
      "vsftpd_log_file=" + d + "/vsftpd.log\nuse_localtime=NO\n";
  if (options.implicit_tls) {
    // Writes server.crt and server.key into the directory, a localhost pair when no certificate is
    // given, and points vsftpd at them.
    write_server_files(d, options.certificate, options.key);
    config += "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
              "force_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nrsa_cert_file=" + d + "/server.crt\nrsa_private_key_file=" +
              d + "/server.key\n";
  }
  // Each port tried gets a config file with that listen_port.
  const auto argv_for = [&](unsigned short port) -> std::vector<std::string> {
    write_file(d + "/vsftpd.conf", config + "listen_port=" + std::to_string(port) + "\n");
    return {"vsftpd", d + "/vsftpd.conf"};
  };
  listening_peer_t started = start_listening_peer("vsftpd", argv_for, d + "/output.log");
  port_ = started.port;
  process_ = std::move(started.process);
}

vsftpd_t::~vsftpd_t() { process_.stop(); }

std::string vsftpd_t::address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

}  // namespace kst_testing

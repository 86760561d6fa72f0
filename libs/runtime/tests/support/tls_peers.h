// TLS peers for tests, from two independent TLS stacks: OpenSSL's s_server and s_client, and
// GnuTLS's gnutls-serv and gnutls-cli (Debian package gnutls-bin). Servers echo what they
// receive (s_server reverses each line, gnutls-serv returns it as it is), listen on a free
// port and are stopped by process id; clients run to their end with a prepared input.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct tls_peer_options_t {
  std::string certificate;  // PEM certificate (chain) file of a server
  std::string key;          // PEM private key file of a server
  std::string version;      // "1.2" or "1.3": only that version; empty: the peer's default
  std::vector<std::string> extra;  // further arguments
};

class tls_server_t {
 public:
  enum class kind_t { openssl, gnutls };

  // Throws std::runtime_error when the program is missing or does not come up.
  tls_server_t(kind_t kind, const tls_peer_options_t& options);

  unsigned short port() const { return port_; }
  // What the server printed so far.
  std::string output() const;

 private:
  temp_dir_t dir_;
  unsigned short port_ = 0;
  child_process_t process_;
};

struct tls_client_result_t {
  int status = -1;     // the client's exit status
  std::string output;  // everything it printed, the data it received included
};

// Connects to 127.0.0.1:`port`, sends `input` and prints what comes back until the server
// closes the connection. The server's certificate is not checked.
tls_client_result_t run_tls_client(tls_server_t::kind_t kind, unsigned short port, const std::string& input,
                                   const tls_peer_options_t& options);

}  // namespace kst_testing

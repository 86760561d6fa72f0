/*
 * Starts OpenSSL or GnuTLS command-line TLS servers as child processes and runs a matching client
 * once with a prepared input. server_argv and the client branch turn the shared options into each
 * program's flags, with extra arguments appended last. Output goes to files in a temporary
 * directory that are read back afterwards.
 */
#include "tls_peers.h"

#include <stdexcept>

#include "local_peer.h"

namespace kst_testing {

namespace {

// OpenSSL serves both roles from one program; GnuTLS has a separate server and client.
const char* program(tls_server_t::kind_t kind, bool server) {
  if (kind == tls_server_t::kind_t::openssl) return "openssl";
  return server ? "gnutls-serv" : "gnutls-cli";
}

// GnuTLS restricts versions through its priority string.
std::string gnutls_priority(const std::string& version) {
  // For "1.3" this gives "NORMAL:-VERS-ALL:+VERS-TLS1.3": every version is removed and then only
  // that one is enabled.
  return version.empty() ? "NORMAL" : "NORMAL:-VERS-ALL:+VERS-TLS" + version;
}

std::vector<std::string> server_argv(tls_server_t::kind_t kind, unsigned short port, const tls_peer_options_t& o) {
  std::vector<std::string> argv;
  if (kind == tls_server_t::kind_t::openssl) {
    // Security level 1 lets s_server use certificates signed with digests that level 2 refuses.
    argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", o.certificate,
            "-key", o.key, "-rev", "-cipher", "DEFAULT:@SECLEVEL=1"};
    // Any version string other than "1.2" selects TLS 1.3.
    if (!o.version.empty()) argv.push_back(o.version == "1.2" ? "-tls1_2" : "-tls1_3");
  } else {
    argv = {"gnutls-serv", "--port", std::to_string(port), "--echo", "--x509certfile", o.certificate,
            "--x509keyfile", o.key, "--priority", gnutls_priority(o.version)};
  }
  argv.insert(argv.end(), o.extra.begin(), o.extra.end());
  return argv;
}

}  // namespace

// Fails early, naming the program, when it is not on the search path.
tls_server_t::tls_server_t(kind_t kind, const tls_peer_options_t& options) : dir_("kst-tls-server") {
  if (find_program(program(kind, true)).empty())
    throw std::runtime_error(std::string(program(kind, true)) + " is not installed");
  listening_peer_t started = start_listening_peer(
      program(kind, true), [&](unsigned short port) { return server_argv(kind, port, options); }, dir_ / "output");
  port_ = started.port;
  process_ = std::move(started.process);
}

// Before the server has written anything the output file may be unreadable; that yields an empty
// string instead of an exception.
std::string tls_server_t::output() const {
  try {
    return read_file(dir_ / "output");
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The input file becomes the client's standard input and its output is captured in another file.
// wait blocks until the client exits, and the temporary directory is removed on return.
tls_client_result_t run_tls_client(tls_server_t::kind_t kind, unsigned short port, const std::string& input,
                                   const tls_peer_options_t& options) {
  temp_dir_t dir("kst-tls-client");
  write_file(dir / "input", input);
  std::vector<std::string> argv;
  if (kind == tls_server_t::kind_t::openssl) {
    // -quiet keeps the connection open at the end of the input, until the server closes it.
    argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"};
    // Same version rule as the server: anything but "1.2" means TLS 1.3.
    if (!options.version.empty()) argv.push_back(options.version == "1.2" ? "-tls1_2" : "-tls1_3");
  } else {
    argv = {"gnutls-cli", "--insecure", "--port", std::to_string(port), "--priority",
            gnutls_priority(options.version), "127.0.0.1"};
  }
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  child_process_t::options_t how;
  how.input_file = dir / "input";
  how.output_file = dir / "output";
  child_process_t client(argv, how);
  tls_client_result_t result;
  result.status = client.wait();
  result.output = read_file(dir / "output");
  return result;
}

}  // namespace kst_testing

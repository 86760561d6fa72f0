#include "stunnel.h"

#include <stdexcept>

#include "local_peer.h"
#include "test_pki.h"

namespace kst_testing {

namespace {

// Uses the name "stunnel4" when that program is found, else "stunnel"; child_process_t resolves
// the name to a path.
std::string program() { return find_program("stunnel4").empty() ? "stunnel" : "stunnel4"; }

}  // namespace

std::string stunnel_t::unavailable() {
  if (find_program("stunnel4").empty() && find_program("stunnel").empty()) return "stunnel4 is not installed";
  return {};
}

stunnel_t::stunnel_t(stunnel_options_t options) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  const std::string& d = dir_.path();
  write_server_files(d, options.certificate, options.key);
  // The configuration is rewritten for each port it is called with, so a start retried on another
  // port gets a file naming that port. "foreground = yes" keeps stunnel as the spawned process,
  // which stop() then reaches.
  const auto argv_for = [&](unsigned short port) -> std::vector<std::string> {
    write_file(d + "/stunnel.conf", "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port) +
                                        "\nconnect = 127.0.0.1:" + std::to_string(options.target_port) + "\ncert = " +
                                        d + "/server.crt\nkey = " + d + "/server.key\n");
    return {program(), d + "/stunnel.conf"};
  };
  listening_peer_t started = start_listening_peer("stunnel", argv_for, d + "/output.log");
  port_ = started.port;
  process_ = std::move(started.process);
}

stunnel_t::~stunnel_t() { process_.stop(); }

std::string stunnel_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kst_testing

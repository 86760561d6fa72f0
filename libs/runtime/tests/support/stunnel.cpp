#include "stunnel.h"

#include <stdexcept>

#include "test_pki.h"

namespace kst_testing {

namespace {

std::string program() { return find_program("stunnel4").empty() ? "stunnel" : "stunnel4"; }

}  // namespace

std::string stunnel_t::unavailable() {
  if (find_program("stunnel4").empty() && find_program("stunnel").empty()) return "stunnel4 is not installed";
  return {};
}

stunnel_t::stunnel_t(stunnel_options_t options) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  const std::string& d = dir_.path();
  if (options.certificate.empty()) {
    cert_request_t request;
    request.common_name = "localhost";
    request.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    const key_pair_t pair = test_ca_t::self_signed(request);
    options.certificate = pair.certificate;
    options.key = pair.key;
  }
  write_file(d + "/server.crt", options.certificate);
  write_file(d + "/server.key", options.key, 0600);
  port_ = free_tcp_port();
  write_file(d + "/stunnel.conf", "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port_) +
                                      "\nconnect = 127.0.0.1:" + std::to_string(options.target_port) + "\ncert = " + d +
                                      "/server.crt\nkey = " + d + "/server.key\n");
  child_process_t::options_t run;
  run.output_file = d + "/output.log";
  process_ = child_process_t({program(), d + "/stunnel.conf"}, run);
  if (!process_.wait_for_tcp(port_)) {
    process_.stop();
    std::string log;
    try {
      log = read_file(d + "/output.log");
    } catch (const std::exception&) {
    }
    throw std::runtime_error("stunnel did not start: " + log);
  }
}

stunnel_t::~stunnel_t() { process_.stop(); }

std::string stunnel_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kst_testing

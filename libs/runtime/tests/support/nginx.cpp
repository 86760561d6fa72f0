#include "nginx.h"

#include <sys/stat.h>

#include <stdexcept>

#include "test_pki.h"

namespace kst_testing {

bool nginx_t::available() { return !find_program("nginx").empty(); }

nginx_t::nginx_t(nginx_options_t options) : options_(std::move(options)) {
  if (!available()) throw std::runtime_error("nginx is not installed");
  if (options_.tls && options_.certificate.empty()) {
    cert_request_t request;
    request.common_name = "localhost";
    request.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    const key_pair_t pair = test_ca_t::self_signed(request);
    options_.certificate = pair.certificate;
    options_.key = pair.key;
  }
  const std::string& d = dir_.path();
  ::mkdir((d + "/tmp").c_str(), 0700);
  std::string tls_lines;
  if (options_.tls) {
    write_file(d + "/server.crt", options_.certificate);
    write_file(d + "/server.key", options_.key, 0600);
    tls_lines = "    ssl_certificate " + d + "/server.crt;\n    ssl_certificate_key " + d + "/server.key;\n";
  }
  port_ = free_tcp_port();
  const std::string config =
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log warn;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  log_format kst '$request $status $http_range';\n"
      "  access_log " + d + "/access.log kst;\n"
      "  client_body_temp_path " + d + "/tmp/body;\n"
      "  proxy_temp_path " + d + "/tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
      "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/tmp/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  sendfile on;\n"
      "  keepalive_requests 1000000;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + (options_.tls ? " ssl http2" : "") + ";\n" + tls_lines +
      "    root " + options_.root + ";\n" + options_.server_directives +
      "\n  }\n" + options_.http_directives + "\n}\n";
  write_file(d + "/nginx.conf", config);
  child_process_t::options_t run;
  run.output_file = d + "/output.log";
  process_ = child_process_t({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, run);
  if (!process_.wait_for_tcp(port_)) {
    process_.stop();
    throw std::runtime_error("nginx did not start: " + error_log());
  }
}

nginx_t::~nginx_t() { process_.stop(); }

std::string nginx_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string nginx_t::url(const std::string& path) const {
  return (options_.tls ? "https://" : "http://") + address() + path;
}

std::string nginx_t::access_log() const {
  try {
    return read_file(dir_ / "access.log");
  } catch (const std::exception&) {
    return {};
  }
}

std::string nginx_t::error_log() const {
  try {
    return read_file(dir_ / "error.log") + read_file(dir_ / "output.log");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kst_testing

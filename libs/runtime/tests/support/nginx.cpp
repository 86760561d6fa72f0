/*
 * Runs nginx in the foreground with a single worker, its configuration, pid file, logs and temp
 * paths kept in a private directory. start_listening_peer calls the argv builder once per port it
 * tries, so the configuration is rewritten for each port. The accessors build addresses and URLs
 * from the port that start settled on and read the logs from the same directory, and
 * access_log_since polls until enough new lines appear. The destructor stops the process.
 */
#include "nginx.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "local_peer.h"
#include "test_pki.h"

namespace kst_testing {

bool nginx_t::available() { return !find_program("nginx").empty(); }

nginx_t::nginx_t(nginx_options_t options) : options_(std::move(options)) {
  if (!available()) throw std::runtime_error("nginx is not installed");
  const std::string& d = dir_.path();
  ::mkdir((d + "/tmp").c_str(), 0700);
  std::string tls_lines;
  if (options_.tls) {
    write_server_files(d, options_.certificate, options_.key);
    tls_lines = "    ssl_certificate " + d + "/server.crt;\n    ssl_certificate_key " + d + "/server.key;\n";
  }
  const char* listen_flags = !options_.tls ? "" : options_.http2 ? " ssl http2" : " ssl";
  const auto listen6 = [&](unsigned short port) {
    if (options_.listen6.empty()) return std::string();
    return "    listen [" + options_.listen6 + "]:" + std::to_string(port) + listen_flags + ";\n";
  };
  // Both listen lines take the port of the current try, and nginx.conf is overwritten each time.
  const auto argv_for = [&](unsigned short port) -> std::vector<std::string> {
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
        "    listen 127.0.0.1:" + std::to_string(port) + listen_flags + ";\n" + listen6(port) + tls_lines +
        "    root " + options_.root + ";\n" + options_.server_directives +
        "\n  }\n" + options_.http_directives + "\n}\n";
    write_file(d + "/nginx.conf", config);
    return {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
  };
  // A fixed port in the options is offered on every try; with port 0 each try takes a fresh free
  // port.
  const auto choose = [this] { return options_.port != 0 ? options_.port : free_tcp_port(); };
  listening_peer_t started = start_listening_peer("nginx", argv_for, d + "/output.log", choose);
  port_ = started.port;
  process_ = std::move(started.process);
}

nginx_t::~nginx_t() { process_.stop(); }

std::string nginx_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The IPv6 listen line uses the same port as the IPv4 one, so one port serves both addresses.
std::string nginx_t::address6() const { return "[" + options_.listen6 + "]:" + std::to_string(port_); }

std::string nginx_t::url(const std::string& path) const {
  return (options_.tls ? "https://" : "http://") + address() + path;
}

std::string nginx_t::access_log() const { return read_log(dir_ / "access.log"); }

std::string nginx_t::access_log_since(std::size_t from, std::size_t lines) const {
  // Polls every 10 ms until the text after byte `from` holds `lines` newlines or k_start_limit
  // passes, then returns that text, which may hold fewer lines; a `from` past the end gives an
  // empty tail.
  const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
  for (;;) {
    const std::string log = access_log();
    const std::string tail = log.size() > from ? log.substr(from) : std::string();
    if (static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() >= deadline)
      return tail;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// nginx's own error log followed by the output file the start wrote; a file that cannot be read
// adds nothing.
std::string nginx_t::error_log() const { return read_log(dir_ / "error.log") + read_log(dir_ / "output.log"); }

}  // namespace kst_testing

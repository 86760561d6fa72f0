// nginx as a local peer: a configuration written into a private directory, a free port on
// 127.0.0.1 (and on an IPv6 address when asked), plain HTTP or HTTPS (with HTTP/2 unless asked
// not to), stopped by its process id.
//
//   kst_testing::nginx_t server({.root = files.path()});
//   fetch(server.url("/a/b.bin"));
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct nginx_options_t {
  std::string root{};               // the directory served at "/"
  bool tls = false;                 // HTTPS
  bool http2 = true;                // with tls: HTTP/2 offered beside HTTP/1.1
  std::string certificate{};        // PEM chain of the server; with tls and empty: a self-signed pair for
  std::string key{};                // "localhost" and 127.0.0.1 is made
  std::string server_directives{};  // more lines inside the server block (locations, auth_basic, ...)
  std::string http_directives{};    // more lines inside the http block (further server blocks, ...)
  std::string listen6{};            // an IPv6 address to listen on as well, on the same port: "::1" where
                                    // ipv6_loopback_unavailable() is empty, "::" only in a test's own
                                    // network namespace (netns.h)
  unsigned short port = 0;          // 0: a free one; another only in a test's own network namespace
};

class nginx_t {
 public:
  // Throws std::runtime_error when nginx is missing or does not start; the text holds its log.
  explicit nginx_t(nginx_options_t options);
  ~nginx_t();
  nginx_t(const nginx_t&) = delete;
  nginx_t& operator=(const nginx_t&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // "[<listen6>]:<port>"
  std::string address6() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by the path.
  std::string url(const std::string& path = "") const;
  // The directory of the configuration and the logs; tests may put files there.
  const temp_dir_t& dir() const { return dir_; }
  // One line per request: "<request line> <status> <range header or ->".
  std::string access_log() const;
  // The access log from byte `from` on, once it holds at least `lines` whole lines: nginx writes a
  // request's line after the answer has left, so a client can be done before the line is there.
  // Gives what there is after a minute.
  std::string access_log_since(std::size_t from, std::size_t lines = 1) const;
  std::string error_log() const;

  static bool available();

 private:
  temp_dir_t dir_{"kst-nginx"};
  nginx_options_t options_;
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing

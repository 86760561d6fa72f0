// tinyproxy as a local HTTP proxy (CONNECT tunnels included), optionally with Basic
// authentication, on a free port of 127.0.0.1 (and of [::1] when asked); stopped by its process
// id.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct tinyproxy_options_t {
  std::string user{};  // empty: no authentication
  std::string password{};
  bool ipv6 = false;        // listening on [::1] as well, on the same port (ipv6_loopback_unavailable)
  std::string listen6{};    // another IPv6 address to listen on in its place: "::" only in a test's own
                            // network namespace (netns.h)
  unsigned short port = 0;  // 0: a free one; another only in a test's own network namespace
};

class tinyproxy_t {
 public:
  // Throws std::runtime_error when tinyproxy is missing or does not start.
  explicit tinyproxy_t(const tinyproxy_options_t& options = {});
  // Basic authentication with these credentials.
  tinyproxy_t(const std::string& user, const std::string& password)
      : tinyproxy_t(tinyproxy_options_t{.user = user, .password = password}) {}
  ~tinyproxy_t();
  tinyproxy_t(const tinyproxy_t&) = delete;
  tinyproxy_t& operator=(const tinyproxy_t&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;   // "127.0.0.1:<port>"
  std::string address6() const;  // "[::1]:<port>", where it listens with ipv6
  std::string log() const;

  static std::string unavailable();

 private:
  temp_dir_t dir_{"kst-tinyproxy"};
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing

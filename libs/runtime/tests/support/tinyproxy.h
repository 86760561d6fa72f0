// tinyproxy as a local HTTP proxy (CONNECT tunnels included), optionally with Basic
// authentication, on a free port of 127.0.0.1; stopped by its process id.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

class tinyproxy_t {
 public:
  // Empty user: no authentication. Throws std::runtime_error when tinyproxy is missing or does
  // not start.
  explicit tinyproxy_t(const std::string& user = "", const std::string& password = "");
  ~tinyproxy_t();
  tinyproxy_t(const tinyproxy_t&) = delete;
  tinyproxy_t& operator=(const tinyproxy_t&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string log() const;

  static std::string unavailable();

 private:
  temp_dir_t dir_{"kst-tinyproxy"};
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing

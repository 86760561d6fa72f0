// stunnel as a local TLS front: accepts TLS on a free port of 127.0.0.1 and passes the plain
// stream on to a local port (SMB over TLS in front of smbd, for instance); stopped by its
// process id.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct stunnel_options_t {
  unsigned short target_port = 0;  // on 127.0.0.1
  std::string certificate{};         // PEM; empty: a self-signed pair for localhost and 127.0.0.1
  std::string key{};
};

class stunnel_t {
 public:
  // Throws std::runtime_error when stunnel is missing or does not start.
  explicit stunnel_t(stunnel_options_t options);
  ~stunnel_t();
  stunnel_t(const stunnel_t&) = delete;
  stunnel_t& operator=(const stunnel_t&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  static std::string unavailable();

 private:
  temp_dir_t dir_{"kst-stunnel"};
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing

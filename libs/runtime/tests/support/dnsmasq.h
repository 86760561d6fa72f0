// A DNS server on loopback for tests: dnsmasq answering from its own hosts data, started on a
// free port with its configuration in a private directory and stopped by process id.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

class dnsmasq_t {
 public:
  struct options_t {
    std::string hosts;  // hosts-file lines, "192.0.2.10 www.test"
    // Domains answered from the local data alone: unknown names there get NXDOMAIN. Any other
    // name is refused (the server has no upstream).
    std::vector<std::string> local_domains{"test"};
    std::vector<std::string> extra;  // further options, "--srv-host=_x._tcp.test,h.test,80,1,10"
    bool ipv6 = false;               // listen on ::1 as well as on 127.0.0.1
  };

  // Throws std::runtime_error when dnsmasq is missing or does not come up.
  explicit dnsmasq_t(const options_t& options);

  unsigned short port() const { return port_; }
  // "127.0.0.1:<port>" and "[::1]:<port>", as resolver server lists write them.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string server6() const { return "[::1]:" + std::to_string(port_); }
  // What dnsmasq logged (queries included).
  std::string log() const;

 private:
  temp_dir_t dir_;
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing

// A python3 ssl script (starttls_peer.py beside this file) as the far end of a start-TLS
// exchange over loopback: a server that reads a request in the clear and then runs TLS on the
// same connection, or a client that asks a server to switch. Both print what they saw in the
// clear and over TLS. Stopped by process id.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

class starttls_peer_t {
 public:
  // A server on a free port with the PEM certificate and key, for `connections` connections
  // served side by side; throws std::runtime_error when it does not come up.
  starttls_peer_t(const std::string& certificate, const std::string& key, unsigned connections = 1);
  // A client of 127.0.0.1:`port`.
  explicit starttls_peer_t(unsigned short port);

  unsigned short port() const { return port_; }
  // Waits (up to a minute) for the script to end and gives what it printed: the first
  // connection that failed ("failed: ..."), else its first "clear=...|tls=..." line, else the
  // error that stopped it.
  std::string finish();

 private:
  temp_dir_t dir_;
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing

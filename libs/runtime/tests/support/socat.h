// socat (Debian package socat) as a TCP peer on loopback: a listener on a free port that echoes
// what each connection sends, throws it away or ends every connection at once (orderly or with a
// reset); and a client that sends a file to a port. Stopped by process id.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

class socat_listener_t {
 public:
  enum class kind_t {
    echo,   // every byte back
    sink,   // reads and drops everything until the peer closes
    close,  // ends each connection at once with FIN
    reset,  // ends each connection at once with RST
  };

  // Throws std::runtime_error when socat is missing or does not come up.
  explicit socat_listener_t(kind_t kind);

  unsigned short port() const { return port_; }
  // What socat printed so far.
  std::string output() const;

 private:
  temp_dir_t dir_;
  unsigned short port_ = 0;
  child_process_t process_;
};

// socat sending `file` to 127.0.0.1:`port` and closing; runs on while the returned process lives.
child_process_t socat_send(unsigned short port, const std::string& file);

}  // namespace kst_testing

// Starting a local peer: its output goes to a log file, the start waits until the peer itself
// listens on its port, and a peer that does not come up is stopped and reported with its log.
//
// A peer that can bind port 0 does so and names the port it got (a ready line, a port file). A
// program that must be told its port gets one that was free a moment ago, which another test may
// take before the program binds it: start_listening_peer then starts it again on another port.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"

namespace kst_testing {

// A started peer and the port it listens on.
struct listening_peer_t {
  child_process_t process;
  unsigned short port = 0;
};

// Starts the peer `argv_for(port)` gives (writing its configuration for the port, if it has one)
// on a port from `choose`, its output in `log_path`. It is ready once a socket that its own
// process group holds listens on the TCP port: a connection that succeeds would prove nothing, as
// another process may hold the port. A peer that ends before that, or whose port another process
// listens on, is stopped and started again on another port, k_port_tries times in all; the log
// then holds the last try's output alone. Throws std::runtime_error "<name> did not start:" with
// each try's port, why and output when no try was ready; a peer that runs without listening
// after k_start_limit is not tried again.
listening_peer_t start_listening_peer(const std::string& name,
                                      const std::function<std::vector<std::string>(unsigned short port)>& argv_for,
                                      const std::string& log_path,
                                      const std::function<unsigned short()>& choose = free_tcp_port);

// Waits until the peer's log holds a line "<prefix><port>" (a peer that picks its own port names
// it so) and gives the port; throws std::runtime_error with start_failure's text when none comes.
unsigned short wait_for_port_line(const std::string& name, child_process_t& process, const std::string& log_path,
                                  const std::string& prefix = "listening ");

// Stops a peer that did not get ready within `limit` and gives the text that reports it:
// "<name> did not start (<why>): <log>", why being the process's own words (its exit status, or
// the time it was given).
std::string start_failure(const std::string& name, child_process_t& process, const std::string& log_path,
                          std::chrono::milliseconds limit = k_start_limit);

// The content of a log file; empty when it cannot be read.
std::string read_log(const std::string& path);

}  // namespace kst_testing

// Starting a local peer: its output goes to a log file, the start waits until its port takes
// connections, and a peer that does not come up is stopped and reported with its log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace kst_testing {

// Throws std::runtime_error "<name> did not start (<why>): <log>" when the port stays closed.
child_process_t start_peer(const std::string& name, const std::vector<std::string>& argv, const std::string& log_path,
                           unsigned short port, std::chrono::milliseconds limit = k_start_limit);

// Waits until the peer's log holds a line "<prefix><port>" (a peer that picks its own port names
// it so) and gives the port; throws std::runtime_error as start_peer does when none comes.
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

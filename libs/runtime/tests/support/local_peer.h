// Starting a local peer: its output goes to a log file, the start waits until its port takes
// connections, and a peer that does not come up is stopped and reported with its log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace kst_testing {

// Throws std::runtime_error "<name> did not start: <log>" when the port stays closed.
child_process_t start_peer(const std::string& name, const std::vector<std::string>& argv, const std::string& log_path,
                           unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The content of a log file; empty when it cannot be read.
std::string read_log(const std::string& path);

}  // namespace kst_testing

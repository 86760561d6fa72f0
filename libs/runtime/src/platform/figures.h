// The machine's figures that the platform description logs.
#pragma once

#include <string>
#include <vector>

namespace runtime::platform_impl {

// Uptime, process and thread counts, open files and memory figures, one log line each.
std::vector<std::string> system_figures();

}  // namespace runtime::platform_impl

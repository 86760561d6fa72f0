// Process-wide values shown in log lines.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime::logging::impl {

// Shown in the header of log lines from 2 on (next_generation).
extern std::atomic<std::uint32_t> g_generation;

}  // namespace runtime::logging::impl

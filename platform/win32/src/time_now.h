#pragma once

#include <chrono>
#include <cstdint>

namespace win32 {

// The current time as a FILETIME count: 100-ns intervals since 1601-01-01 UTC.
inline std::uint64_t filetime_now() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ull;
}

}  // namespace win32

// Names of console control events, and byte-order conversion.
#pragma once

#include <cstdint>

namespace runtime {

// 0 "CTRL_C", 1 "CTRL_BREAK", 2 "CLOSE", 5 "LOGOFF", 6 "SHUTDOWN", any other "Unknown".
const char* win_cons_signal(unsigned long event);

// Reverse the byte order of their argument; each pair is one operation.
std::uint32_t hton_l(std::uint32_t value) noexcept;
std::uint32_t ntoh_l(std::uint32_t value) noexcept;
std::uint16_t hton_s(std::uint16_t value) noexcept;
std::uint16_t ntoh_s(std::uint16_t value) noexcept;

}  // namespace runtime

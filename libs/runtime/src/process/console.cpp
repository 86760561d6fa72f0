/*
 * Small platform shims: names for console control event codes, byte-order conversions, and a
 * resource lookup that always fails and reports why through the last-error code.
 */
#include "runtime/process/console.h"

#include "runtime/process/resources.h"
#include "win32/last_error.h"

namespace runtime {

const char* win_cons_signal(unsigned long event) {
  switch (event) {
    case 0: return "CTRL_C";
    case 1: return "CTRL_BREAK";
    case 2: return "CLOSE";
    case 5: return "LOGOFF";
    case 6: return "SHUTDOWN";
    default: return "Unknown";
  }
}

// Swaps the bytes unconditionally, so each ntoh function is the same swap as its hton partner;
// swapping twice gives back the original value, for example 0x12345678 becomes 0x78563412.
std::uint32_t hton_l(std::uint32_t value) noexcept { return __builtin_bswap32(value); }
std::uint32_t ntoh_l(std::uint32_t value) noexcept { return hton_l(value); }
std::uint16_t hton_s(std::uint16_t value) noexcept { return __builtin_bswap16(value); }
std::uint16_t ntoh_s(std::uint16_t value) noexcept { return hton_s(value); }

// Fails for every module, type and name: it sets the resource-data-not-found code as the last
// error and returns null.
template <>
win32::HRSRC find_resource<char>(win32::HMODULE, const char*, const char*) {
  win32::set_last_error(win32::ERROR_RESOURCE_DATA_NOT_FOUND_CODE);
  return nullptr;
}

}  // namespace runtime

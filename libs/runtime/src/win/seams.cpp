#include "runtime/win/seams.h"

#include <atomic>

#include "runtime/platform/platform.h"

namespace win::seams {
namespace {

// A platform code set by a test; bit 32 marks that one is set (real codes have 32 bits).
constexpr std::uint64_t k_overridden = std::uint64_t(1) << 32;
std::atomic<std::uint64_t> g_platform_flags{0};
std::atomic<unsigned> g_locked_retries{120};

}  // namespace

std::uint32_t platform_flags() {
  const std::uint64_t set = g_platform_flags;
  return (set & k_overridden) ? static_cast<std::uint32_t>(set) : runtime::platform_t::code();
}
void set_platform_flags(std::uint32_t flags) noexcept { g_platform_flags = k_overridden | flags; }
void reset_platform_flags() noexcept { g_platform_flags = 0; }

unsigned locked_database_retries() noexcept { return g_locked_retries; }
void set_locked_database_retries(unsigned retries) noexcept { g_locked_retries = retries; }

}  // namespace win::seams

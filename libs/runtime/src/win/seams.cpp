#include "runtime/win/seams.h"

#include <atomic>

namespace win::seams {
namespace {

// Until the platform description exists, the registry code reads the platform code here.
std::atomic<std::uint32_t> g_platform_flags{0};
std::atomic<unsigned> g_locked_retries{120};

}  // namespace

std::uint32_t platform_flags() noexcept { return g_platform_flags; }
void set_platform_flags(std::uint32_t flags) noexcept { g_platform_flags = flags; }

unsigned locked_database_retries() noexcept { return g_locked_retries; }
void set_locked_database_retries(unsigned retries) noexcept { g_locked_retries = retries; }

}  // namespace win::seams

// Replaceable inputs of the registry and service code, for tests that need conditions this
// machine cannot produce.
#pragma once

#include <cstdint>

namespace win::seams {

// The platform code that the registry's default view rule reads (family in bits 24-30, 2 for
// Windows; processor architecture in bits 20-23, 1 IA-64, 2 x64). It stands for the flags of
// the process's platform description; here it is 0 (no Windows) unless a test sets it.
std::uint32_t platform_flags() noexcept;
void set_platform_flags(std::uint32_t flags) noexcept;

// How long scm::start keeps retrying while the service database is locked, in half-second
// steps (120 by default: one minute).
unsigned locked_database_retries() noexcept;
void set_locked_database_retries(unsigned retries) noexcept;

}  // namespace win::seams

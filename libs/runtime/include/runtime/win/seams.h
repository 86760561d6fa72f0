// Replaceable inputs of the registry and service code, for tests that need conditions this
// machine cannot produce.
#pragma once

#include <cstdint>

namespace win::seams {

// The platform code that the registry's default view rule reads (family in bits 24-30, 2 for
// Windows; processor architecture in bits 20-23, 1 IA-64, 2 x64): the code of the process's
// platform description (runtime::platform_t), or the one a test set in its place.
std::uint32_t platform_flags();
// Answers `flags` from now on, until reset_platform_flags.
void set_platform_flags(std::uint32_t flags) noexcept;
void reset_platform_flags() noexcept;

// How long scm::start keeps retrying while the service database is locked, in half-second
// steps (120 by default: one minute).
unsigned locked_database_retries() noexcept;
void set_locked_database_retries(unsigned retries) noexcept;

}  // namespace win::seams

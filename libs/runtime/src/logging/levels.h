// Level specifications: parsing the text into a level map.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/logging/subsystem.h"

namespace runtime::logging::impl {

// The root of the subsystem tree: the first registration in every process.
inline constexpr subsystem_t k_root = 1;
// The level of a subsystem that neither it nor an ancestor sets.
inline constexpr std::uint8_t k_default_level = msgclass::TRACE;

// Adds the pairs of the specification to `levels`, keeping the entries it has (the first pair
// for a subsystem wins); a null or empty specification adds {root: TRACE}. Raises
// logger_create_exception at the first faulty pair, after the pairs before it were added.
void parse_levels(const char* specification, std::map<subsystem_t, std::uint8_t>& levels);

}  // namespace runtime::logging::impl

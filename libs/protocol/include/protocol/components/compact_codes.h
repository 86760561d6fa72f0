// The compact codes that the suite reports for the engine's detailed cure results and
// infection types.
#pragma once

#include <cstdint>

namespace kestrel32 {

// Compact cure result: 0, a single result bit, or one of the codes 0x80000001 ... 0x8000000B.
enum cure_t : std::uint32_t {};
// Compact infection type: 0, the codes 1, 2 and 4 to 9, 50 (other) or 51.
enum inftype_t : std::uint32_t {};

cure_t compact_cure(unsigned kind, unsigned flags);
inftype_t compact_inftype(unsigned kind, unsigned code, unsigned flags);

}  // namespace kestrel32

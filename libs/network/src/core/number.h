// Numbers read from texts of the network library (ports, scope identifiers, prefix lengths),
// where a value too large for its field must be refused rather than cut to its low bits.
#pragma once

#include <cstdint>

#include "runtime/text/lstr.h"

namespace network::detail {

// The whole text as a number by the runtime's strict conversion (base 0: "0x" hexadecimal, a
// leading 0 octal, else decimal), which raises number_format_exception for malformed text.
// `too_big` tells whether the number exceeds `max`, also when it has so many digits that the
// conversion wrapped.
std::uint64_t bounded_number(const runtime::lstr_t& text, unsigned base, std::uint64_t max, bool& too_big);

}  // namespace network::detail

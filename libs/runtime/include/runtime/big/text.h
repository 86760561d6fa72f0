// Big numbers as a target and a source of the text conversions.
#pragma once

#include "runtime/big/number.h"
#include "runtime/text/number.h"

#include <string>

namespace runtime {

namespace number {
// The strict unsigned syntax (base 0, 8, 10 or 16) with big-number arithmetic.
template <>
big::number strong<big::number>(const lstr_t& text, unsigned base);
// The lenient decimal syntax with big-number arithmetic; a sign is skipped. Overflow of the
// power of ten gives big::maximum.
template <>
big::number weak<big::number>(const lstr_t& text);
}  // namespace number

// "-" for a negative value, then the decimal digits; no NUL (the buffer holds 41 bytes).
void add_number_to_string(const big::number& value, char* out);
void add_number_to_string(const big::number& value, std::string& out);

namespace hex {
// "0x" when `prefix`, then exactly 32 hexadecimal digits of the low 128 bits.
std::string to_string(const big::number& value, bool lower, bool prefix);
}  // namespace hex

}  // namespace runtime

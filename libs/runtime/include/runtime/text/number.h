// Conversions between numbers and text.
//
// Text to number comes in two families. The strict ("strong") conversions read the whole
// text as an integer in base 8, 10 or 16, or with base 0 detect "0x" (hexadecimal) and a
// leading "0" (octal); values are accumulated in 64 bits without an overflow check, so they
// wrap. The lenient ("weak") conversions read decimal text with an optional sign, fraction
// ("." or ",") and exponent. Both raise number_format_exception for a byte they cannot use,
// naming the byte, the target type, the text and the 1-based position.
//
// Number to text: the appenders never clear their output first.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "runtime/text/lstr.h"

namespace runtime {

namespace number {
namespace conversion {

namespace strong {
// `target` only names the type in messages.
template <class T>
T cvt(const lstr_t& text, unsigned base, const std::type_info& target);
template <>
long long cvt<long long>(const lstr_t& text, unsigned base, const std::type_info& target);
// Only '+' is accepted as a sign.
template <>
unsigned long long cvt<unsigned long long>(const lstr_t& text, unsigned base, const std::type_info& target);
}  // namespace strong

namespace weak {
// Decimal only; `overflow` is set (and 0 returned) when the power of ten is out of range.
template <class T>
T cvt(const lstr_t& text, const std::type_info& target, bool& overflow);
template <>
long long cvt<long long>(const lstr_t& text, const std::type_info& target, bool& overflow);
// A leading '+' or '-' is skipped and has no effect.
template <>
unsigned long long cvt<unsigned long long>(const lstr_t& text, const std::type_info& target, bool& overflow);
}  // namespace weak

}  // namespace conversion

// Strict conversion to types of their own (specialised where such a type is declared).
template <class T>
T strong(const lstr_t& text, unsigned base);

// Lenient conversion computed in floating point. A result beyond the type's range gives the
// largest finite value of that sign; a result too small for the type gives 0.
template <class T>
T weak(const lstr_t& text);
template <>
float weak<float>(const lstr_t& text);
template <>
double weak<double>(const lstr_t& text);
template <>
long double weak<long double>(const lstr_t& text);

}  // namespace number

// Hexadecimal digits only (no prefix, no sign) into 32 bits; older digits are shifted out.
uint32_t hex_string_to_num(const lstr_t& text);

// Decimal digits into a caller's buffer, no NUL; "-" first for negative values. Returns the
// number of digits written, the sign not counted.
unsigned add_number_to_string(int value, char* out) noexcept;
unsigned add_number_to_string(unsigned int value, char* out) noexcept;
unsigned add_number_to_string(long value, char* out) noexcept;
unsigned add_number_to_string(unsigned long value, char* out) noexcept;
unsigned add_number_to_string(long long value, char* out) noexcept;
unsigned add_number_to_string(unsigned long long value, char* out) noexcept;

// Decimal text appended to `out`, "-" first for negative values.
void add_number_to_string(char value, std::string& out);
void add_number_to_string(unsigned char value, std::string& out);
void add_number_to_string(short value, std::string& out);
void add_number_to_string(unsigned short value, std::string& out);
void add_number_to_string(int value, std::string& out);
void add_number_to_string(unsigned int value, std::string& out);
void add_number_to_string(long value, std::string& out);
void add_number_to_string(unsigned long value, std::string& out);
void add_number_to_string(long long value, std::string& out);
void add_number_to_string(unsigned long long value, std::string& out);
// printf "%f" within [-1e20, 1e20] (and for NaN), "%g" beyond.
void add_number_to_string(float value, std::string& out);
void add_number_to_string(double value, std::string& out);
void add_number_to_string(long double value, std::string& out);
// "0x" and the pointer's value in exactly 2 * sizeof(void*) hexadecimal digits, lower-case
// letters when `lower`; the second flag does not change the text.
void add_number_to_string(const void* value, std::string& out, bool lower, bool);

// New strings with the decimal text.
std::string number_to_string(unsigned int value);
std::string number_to_string(unsigned long value);
std::string number_to_string(unsigned long long value);

namespace hex {
// "0x" when `prefix`, then exactly 8 (32-bit) or 16 (64-bit) hexadecimal digits, upper-case
// unless `lower`.
std::string to_string(unsigned int value, bool lower, bool prefix);
std::string to_string(unsigned long value, bool lower, bool prefix);
std::string to_string(unsigned long long value, bool lower, bool prefix);
}  // namespace hex

namespace numbers {
// `digits` with `separator` before every `group` characters counted from the right (every
// character counts, a sign too), then left-filled with `fill` up to `width` (0: no fill).
std::string produce_grouping(const lstr_t& digits, unsigned width, unsigned group, char separator, char fill);
// The decimal text of `value` grouped by three with "'".
std::string to_grouped_string(int value, unsigned width, char fill);
}  // namespace numbers

}  // namespace runtime

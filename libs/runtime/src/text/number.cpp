/*
 * Parses text into integers and floating values and writes numbers back as decimal, hexadecimal,
 * grouped or printf text. The strict path, strong_convert, takes digits in one radix and raises
 * number_format_exception on the first bad byte. The lenient path first splits the text with
 * weak_parse into sign, integer digits, fraction digits and exponent. weak_integer or weak_compute
 * then builds the value from those parts. Error messages name the target type through demangle_t
 * and give a 1-based byte position. Every integer writer that produces decimal text goes through
 * write_digits, which fills a stack buffer from the right.
 */
#include "runtime/text/number.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/exceptions/demangle.h"
#include "runtime/exceptions/kinds.h"
#include "text/number_internal.h"

namespace runtime {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::number_format_exception;

// Powers of ten from 10^0 to 10^19, the largest that fits in unsigned long long; weak_integer
// indexes it only with exponents below 20.
constexpr unsigned long long k_pow10[20] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL,
                                            10000000000000000000ULL};

// Hex letters are accepted in either case for every radix; the caller then rejects digits at or
// above its radix, so 'a' counts as 10 only in base 16.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_decimal(char c) noexcept { return c >= '0' && c <= '9'; }

int text_length(const lstr_t& text) noexcept { return static_cast<int>(text.length); }

// The byte at `index` of `text` cannot be used: names it, the target type, the whole text and
// the 1-based position.
[[noreturn]] void raise_invalid_character(const lstr_t& text, uint32_t index, const std::type_info& target) {
  // When demangling yields no name, the raw type_info name is used instead.
  demangle_t type;
  type.assign(target.name());
  const char* type_name = type.name != nullptr ? type.name : target.name();
  const unsigned b = static_cast<unsigned char>(text.data[index]);
  // Printable ASCII is shown as itself and as hex, any other byte only as a \x escape; the
  // position is index + 1, so the first byte is position 1.
  if (b >= 0x20 && b < 0x7F)
    number_format_exception::raise("invalid character '%c' (0x%02x) in \"%s\" number \"%.*s\" at position %u",
                                   static_cast<int>(b), b, type_name, text_length(text), text.data, index + 1);
  number_format_exception::raise("invalid character \\x%02x in \"%s\" number \"%.*s\" at position %u", b, type_name,
                                 text_length(text), text.data, index + 1);
}

// Strict syntax into 64 bits; the value wraps and is negated at the end for a '-' sign.
unsigned long long strong_convert(const lstr_t& text, unsigned base, const std::type_info& target, bool is_signed) {
  // Empty text raises here, before data[0] is read below.
  if (text.length == 0) number_format_exception::raise("scanned number empty");
  unsigned radix = 10;
  // Base 0 starts as decimal and may switch to octal or hex by prefix below; any base other than
  // 0, 8, 10 and 16 is a BUG_exception.
  switch (base) {
    case 0:
    case 10:
      radix = 10;
      break;
    case 8:
      radix = 8;
      break;
    case 16:
      radix = 16;
      break;
    default:
      BUG_exception::raise("invalid conversion radix #%u", base);
  }
  uint32_t i = 0;
  bool negative = false;
  // Prefixes apply only for base 0: "0x1f" reads as hex 31, "017" as octal 15 and a lone "0" as
  // octal 0. A '-' is taken only for signed targets; for unsigned ones it fails as an invalid
  // character at position 1.
  if (base == 0 && text.data[0] == '0') {
    if (text.length >= 2 && (text.data[1] == 'x' || text.data[1] == 'X')) {
      radix = 16;
      i = 2;
    } else {
      radix = 8;
      i = 1;
    }
  } else if (text.data[0] == '+') {
    i = 1;
  } else if (is_signed && text.data[0] == '-') {
    negative = true;
    i = 1;
  }
  unsigned long long value = 0;
  for (; i < text.length; ++i) {
    const int d = digit_value(text.data[i]);
    if (d < 0 || static_cast<unsigned>(d) >= radix) raise_invalid_character(text, i, target);
    // No overflow check is made: the value wraps modulo 2^64 instead of raising.
    value = value * radix + static_cast<unsigned>(d);
  }
  // The negation is done in unsigned arithmetic: "-5" gives 2^64 - 5, which the signed caller
  // turns back into -5.
  return negative ? 0ULL - value : value;
}

// A text in the lenient syntax, cut into its parts.
struct weak_parts {
  // The pointers below point into the scanned text; either digit run may be empty, as in ".5" or
  // "7.".
  bool negative = false;
  const char* integer = nullptr;  // integer digits
  uint32_t integer_digits = 0;
  const char* fraction = nullptr;  // fraction digits
  uint32_t fraction_digits = 0;
  bool exponent_negative = false;
  uint32_t exponent = 0;  // saturates far beyond any finite power of ten
};

// Saturation point for the exponent: 10^100000 is infinite in every floating type and far past the
// 20 allowed for integers, so larger exponents give the same result while the uint32_t never
// overflows.
constexpr uint32_t k_exponent_limit = 100000;

weak_parts weak_parse(const lstr_t& text, const std::type_info& target) {
  if (text.length == 0) number_format_exception::raise("scanned number empty");
  weak_parts parts;
  const char* s = text.data;
  const uint32_t n = text.length;
  uint32_t i = 0;
  // Both signs are accepted here whatever the target; the integer path ignores the sign for
  // unsigned targets.
  if (s[0] == '+' || s[0] == '-') {
    parts.negative = s[0] == '-';
    i = 1;
  }
  parts.integer = s + i;
  while (i < n && is_decimal(s[i])) ++i;
  parts.integer_digits = static_cast<uint32_t>(s + i - parts.integer);
  // A '.' or a ',' starts the fraction, so "1,5" and "1.5" read the same.
  if (i < n && (s[i] == '.' || s[i] == ',')) {
    ++i;
    parts.fraction = s + i;
    while (i < n && is_decimal(s[i])) ++i;
    parts.fraction_digits = static_cast<uint32_t>(s + i - parts.fraction);
  }
  // An 'e' with nothing after it is reported as an empty exponent; otherwise an optional sign and
  // decimal digits must follow.
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    if (i + 1 == n) {
      demangle_t type;
      type.assign(target.name());
      number_format_exception::raise("empty exponent in \"%s\" number \"%.*s\"",
                                     type.name != nullptr ? type.name : target.name(), text_length(text), s);
    }
    ++i;
    if (s[i] == '+' || s[i] == '-') {
      parts.exponent_negative = s[i] == '-';
      ++i;
    }
    for (; i < n; ++i) {
      if (!is_decimal(s[i])) raise_invalid_character(text, i, target);
      parts.exponent = parts.exponent * 10 + static_cast<uint32_t>(s[i] - '0');
      if (parts.exponent > k_exponent_limit) parts.exponent = k_exponent_limit;
    }
  }
  // Any byte left over, such as a second '.' or a letter, is reported at its own position.
  if (i < n) raise_invalid_character(text, i, target);
  return parts;
}

// weak_parse guarantees decimal bytes for its digit runs; a count of 0 gives 0.
unsigned long long fold_decimal(const char* digits, uint32_t count) noexcept {
  unsigned long long v = 0;
  for (uint32_t i = 0; i < count; ++i) v = v * 10 + static_cast<unsigned>(digits[i] - '0');
  return v;
}

// Integer result of the lenient syntax, before the sign. Wraps modulo 2^64; a positive
// exponent whose power of ten exceeds 64 bits reports overflow.
unsigned long long weak_integer(const weak_parts& p, bool& overflow) noexcept {
  // The integer digits fold modulo 2^64, so very long integer parts wrap silently.
  const unsigned long long integer = fold_decimal(p.integer, p.integer_digits);
  const uint32_t x = p.exponent;
  if (p.exponent_negative) {
    // (I + fraction) / 10^x truncated is I / 10^x: the fraction never reaches the next step.
    return x < 20 ? integer / k_pow10[x] : 0;
  }
  if (x >= 20) {
    overflow = true;
    return 0;
  }
  // The fraction adds its first min(x, k) digits, shifted left by the digits still missing.
  const uint32_t used = x < p.fraction_digits ? x : p.fraction_digits;
  // Example: "1.5e3" has integer 1, x 3 and used 1, giving 1 * 1000 + 5 * 100 = 1500; "12.345e2"
  // gives 1200 + 34 = 1234, and the trailing 5 is dropped.
  return integer * k_pow10[x] + fold_decimal(p.fraction, used) * k_pow10[x - used];
}

template <class T>
T weak_integer_cvt(const lstr_t& text, const std::type_info& target, bool& overflow, bool is_signed) {
  overflow = false;
  const weak_parts parts = weak_parse(text, target);
  const unsigned long long v = weak_integer(parts, overflow);
  // The sign is applied only for signed targets, so an unsigned conversion of "-7" yields 7.
  return static_cast<T>(is_signed && parts.negative ? 0ULL - v : v);
}

// Lenient floating conversion computed in C (float for float, double otherwise).
template <class C>
C weak_compute(const weak_parts& p) noexcept {
  const C max = std::numeric_limits<C>::max();
  const C ten = 10;
  C integer = 0;
  // Long integer parts may grow to infinity here; the checks at the end turn that into the type's
  // maximum.
  for (uint32_t i = 0; i < p.integer_digits; ++i) integer = integer * ten + static_cast<C>(p.integer[i] - '0');
  // Fraction digits beyond the type's precision cannot change the result.
  const uint32_t k = p.fraction_digits < std::numeric_limits<C>::max_digits10 + 2
                         ? p.fraction_digits
                         : static_cast<uint32_t>(std::numeric_limits<C>::max_digits10 + 2);
  // k is at most max_digits10 + 2, which is 19 for a double.
  C fraction = 0;
  for (uint32_t i = 0; i < k; ++i) fraction = fraction * ten + static_cast<C>(p.fraction[i] - '0');
  // Powers come from std::pow, so an exponent too large for C gives infinity rather than wrapping.
  const auto pow10 = [ten](uint32_t e) { return static_cast<C>(std::pow(ten, static_cast<C>(e))); };
  const uint32_t x = p.exponent;
  C r;
  if (p.exponent_negative) {
    const C power = pow10(x);
    // Example: "25.5e-1" has integer 25, fraction 5 and k 1, giving (25 + 0.5) / 10 = 2.55; an
    // infinite divisor gives 0.
    r = std::isinf(power) ? C(0) : (integer + fraction / pow10(k)) / power;
  } else {
    const C power = pow10(x);
    if (std::isinf(power)) {
      // A zero mantissa stays 0 under a huge exponent; any other value saturates at max instead of
      // becoming infinite.
      r = integer == 0 && fraction == 0 ? C(0) : max;
    } else {
      // Example: "1.25e1" has integer 1, fraction 25, k 2 and x 1, giving 1 * 10 + 25 / 10 = 12.5.
      r = integer * power + (x >= k ? fraction * pow10(x - k) : fraction / pow10(k - x));
    }
  }
  // With these two checks the lenient floating path returns neither NaN nor infinity.
  if (std::isnan(r)) r = 0;
  if (std::isinf(r)) r = max;
  return p.negative ? -r : r;
}

// Decimal digits of `v` written at `out`; returns their number.
unsigned write_digits(unsigned long long v, char* out) noexcept {
  // 20 bytes hold the longest unsigned long long, 18446744073709551615; the do-while writes "0"
  // for zero.
  char buf[20];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto n = static_cast<unsigned>(buf + sizeof(buf) - p);
  std::memcpy(out, p, n);
  return n;
}

// Returns the digit count without the '-' at out[0], so callers add 1 for negatives, as
// append_signed and to_grouped_string do. The magnitude is taken as 0ULL - v, so LLONG_MIN
// converts too.
unsigned write_signed(long long v, char* out) noexcept {
  if (v >= 0) return write_digits(static_cast<unsigned long long>(v), out);
  *out = '-';
  return write_digits(0ULL - static_cast<unsigned long long>(v), out + 1);
}

void append_unsigned(unsigned long long v, std::string& out) {
  char buf[20];
  out.append(buf, write_digits(v, buf));
}

void append_signed(long long v, std::string& out) {
  // 21 bytes fit a sign plus 20 digits.
  char buf[21];
  const unsigned n = write_signed(v, buf);
  out.append(buf, n + (v < 0 ? 1 : 0));
}

// printf text of a floating value into a 128-byte buffer; nothing when the formatter fails.
template <class... Args>
void append_printf(std::string& out, const char* format, Args... args) {
  char buf[128];
  // snprintf reports the full length even when it truncates, so the append is capped at the 127
  // bytes it actually wrote.
  const int n = std::snprintf(buf, sizeof(buf), format, args...);
  if (n < 0) return;
  out.append(buf, static_cast<std::size_t>(n) < sizeof(buf) ? static_cast<std::size_t>(n) : sizeof(buf) - 1);
}

// digits sets a fixed width of at most 16, the size of buf; only the low 4 * digits bits are kept,
// with leading zeros. For example, 0xAB at width 4 gives "00AB", or "00ab" when lower is set.
void append_hex(unsigned long long v, unsigned digits, bool lower, std::string& out) {
  const char* alphabet = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  char buf[16];
  for (unsigned i = digits; i != 0; --i) {
    buf[i - 1] = alphabet[v & 0xF];
    v >>= 4;
  }
  out.append(buf, digits);
}

std::string hex_text(unsigned long long v, unsigned digits, bool lower, bool prefix) {
  std::string s;
  s.reserve(digits + 2);
  if (prefix) s.append("0x", 2);
  append_hex(v, digits, lower, s);
  return s;
}

}  // namespace

namespace number {

namespace detail {

// Float is computed in float; double and long double are computed in double and then widened.
template <class T>
T weak_floating(const lstr_t& text, const std::type_info& target) {
  const weak_parts parts = weak_parse(text, target);
  if constexpr (std::is_same_v<T, float>) {
    return weak_compute<float>(parts);
  } else {
    return static_cast<T>(weak_compute<double>(parts));
  }
}

template float weak_floating<float>(const lstr_t&, const std::type_info&);
template double weak_floating<double>(const lstr_t&, const std::type_info&);
template long double weak_floating<long double>(const lstr_t&, const std::type_info&);

}  // namespace detail

namespace conversion {

// The signed form accepts '-'; its result is the wrapped 64-bit pattern read as long long.
template <>
long long strong::cvt<long long>(const lstr_t& text, unsigned base, const std::type_info& target) {
  return static_cast<long long>(strong_convert(text, base, target, true));
}

template <>
unsigned long long strong::cvt<unsigned long long>(const lstr_t& text, unsigned base, const std::type_info& target) {
  return strong_convert(text, base, target, false);
}

// overflow is reset on each call and set only when a positive exponent reaches 20 or more.
template <>
long long weak::cvt<long long>(const lstr_t& text, const std::type_info& target, bool& overflow) {
  return weak_integer_cvt<long long>(text, target, overflow, true);
}

template <>
unsigned long long weak::cvt<unsigned long long>(const lstr_t& text, const std::type_info& target, bool& overflow) {
  return weak_integer_cvt<unsigned long long>(text, target, overflow, false);
}

}  // namespace conversion

template <>
float weak<float>(const lstr_t& text) {
  return detail::weak_floating<float>(text, typeid(float));
}

template <>
double weak<double>(const lstr_t& text) {
  return detail::weak_floating<double>(text, typeid(double));
}

template <>
long double weak<long double>(const lstr_t& text) {
  return detail::weak_floating<long double>(text, typeid(long double));
}

}  // namespace number

// Plain hex with no prefix or sign; each digit shifts in 4 bits, so past 8 digits only the last 8
// remain: "123456789" gives 0x23456789.
uint32_t hex_string_to_num(const lstr_t& text) {
  if (text.length == 0) number_format_exception::raise("empty string");
  uint32_t v = 0;
  for (uint32_t i = 0; i < text.length; ++i) {
    const int d = digit_value(text.data[i]);
    if (d < 0)
      number_format_exception::raise("illegal char 0x%02x in string \"%.*s\" at position %u",
                                     static_cast<unsigned>(static_cast<unsigned char>(text.data[i])),
                                     text_length(text), text.data, i + 1);
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// These forms return write_signed's count, which excludes the sign for negative values.
unsigned add_number_to_string(int value, char* out) noexcept { return write_signed(value, out); }
unsigned add_number_to_string(unsigned int value, char* out) noexcept { return write_digits(value, out); }
unsigned add_number_to_string(long value, char* out) noexcept { return write_signed(value, out); }
unsigned add_number_to_string(unsigned long value, char* out) noexcept { return write_digits(value, out); }
unsigned add_number_to_string(long long value, char* out) noexcept { return write_signed(value, out); }
unsigned add_number_to_string(unsigned long long value, char* out) noexcept { return write_digits(value, out); }

// A char is written as its signed numeric value, not as the character.
void add_number_to_string(char value, std::string& out) { append_signed(static_cast<signed char>(value), out); }
void add_number_to_string(unsigned char value, std::string& out) { append_unsigned(value, out); }
void add_number_to_string(short value, std::string& out) { append_signed(value, out); }
void add_number_to_string(unsigned short value, std::string& out) { append_unsigned(value, out); }
void add_number_to_string(int value, std::string& out) { append_signed(value, out); }
void add_number_to_string(unsigned int value, std::string& out) { append_unsigned(value, out); }
void add_number_to_string(long value, std::string& out) { append_signed(value, out); }
void add_number_to_string(unsigned long value, std::string& out) { append_unsigned(value, out); }
void add_number_to_string(long long value, std::string& out) { append_signed(value, out); }
void add_number_to_string(unsigned long long value, std::string& out) { append_unsigned(value, out); }

// Magnitudes up to 1e20 print in fixed notation with six decimals, and larger ones use %g; the
// value is widened to double for the vararg call.
void add_number_to_string(float value, std::string& out) {
  constexpr float bound = 1e20f;
  append_printf(out, value < -bound || value > bound ? "%g" : "%f", static_cast<double>(value));
}

void add_number_to_string(double value, std::string& out) {
  constexpr double bound = 1e20;
  append_printf(out, value < -bound || value > bound ? "%g" : "%f", value);
}

void add_number_to_string(long double value, std::string& out) {
  constexpr long double bound = 1e20L;
  append_printf(out, value < -bound || value > bound ? "%Lg" : "%Lf", value);
}

// The pointer is written as "0x" plus two hex digits per byte of a pointer, with leading zeros.
void add_number_to_string(const void* value, std::string& out, bool lower, bool) {
  out.append("0x", 2);
  append_hex(reinterpret_cast<uintptr_t>(value), 2 * sizeof(void*), lower, out);
}

std::string number_to_string(unsigned int value) {
  std::string s;
  append_unsigned(value, s);
  return s;
}

std::string number_to_string(unsigned long value) {
  std::string s;
  append_unsigned(value, s);
  return s;
}

std::string number_to_string(unsigned long long value) {
  std::string s;
  append_unsigned(value, s);
  return s;
}

namespace hex {
// These are fixed-width forms with leading zeros: to_string(255u, true, true) gives "0x000000ff".
std::string to_string(unsigned int value, bool lower, bool prefix) { return hex_text(value, 8, lower, prefix); }
std::string to_string(unsigned long value, bool lower, bool prefix) {
  return hex_text(value, 2 * sizeof(unsigned long), lower, prefix);
}
std::string to_string(unsigned long long value, bool lower, bool prefix) { return hex_text(value, 16, lower, prefix); }
}  // namespace hex

namespace numbers {

// A separator goes before each position whose count of remaining digits is a multiple of group, so
// "1234567" with group 3 gives "1'234'567". The width counts separators, the fill goes in front,
// and longer results are not cut.
std::string produce_grouping(const lstr_t& digits, unsigned width, unsigned group, char separator, char fill) {
  const uint32_t n = digits.length;
  std::string r;
  r.reserve((width > n ? width : n) + (group != 0 ? n / group : 0));
  for (uint32_t i = 0; i < n; ++i) {
    // A group of 0 has no boundaries: the digits stay as they are.
    if (i != 0 && group != 0 && (n - i) % group == 0) r.push_back(separator);
    r.push_back(digits.data[i]);
  }
  if (width != 0 && r.size() < width) r.insert(0, width - r.size(), fill);
  return r;
}

std::string to_grouped_string(int value, unsigned width, char fill) {
  // 12 bytes hold the longest int, "-2147483648"; n adds the sign back to write_signed's digit
  // count.
  char buf[12];
  const unsigned n = write_signed(value, buf) + (value < 0 ? 1 : 0);
  return produce_grouping(lstr_t(buf, n), width, 3, '\'', fill);
}

}  // namespace numbers

}  // namespace runtime

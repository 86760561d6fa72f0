#include "runtime/big/text.h"

#include "big/access.h"
#include "runtime/text/dumps.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <typeinfo>

namespace runtime {

namespace {

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// value = value * radix + digit for each digit of `digits` (already checked).
void accumulate(big::number& value, const char* digits, std::uint32_t count, unsigned radix) {
  for (std::uint32_t i = 0; i < count; ++i)
    value.mul(radix).add(static_cast<std::uint32_t>(from_hex_dig(static_cast<unsigned char>(digits[i]))));
}

big::number power_of_ten(std::uint32_t exponent) {
  big::number r;
  big::number::exp(r, big::number::from_word(10), big::number::from_word(exponent));
  return r;
}

}  // namespace

namespace number {

template <>
big::number strong<big::number>(const lstr_t& text, unsigned base) {
  // The 64-bit conversion checks the syntax and raises exactly as for any other target; the
  // value is then read again with big-number arithmetic.
  conversion::strong::cvt<unsigned long long>(text, base, typeid(big::number));
  unsigned radix = base == 8 ? 8 : base == 16 ? 16 : 10;
  std::uint32_t i = 0;
  if (base == 0 && text.data[0] == '0') {
    const bool hex = text.length >= 2 && (text.data[1] == 'x' || text.data[1] == 'X');
    radix = hex ? 16 : 8;
    i = hex ? 2 : 1;
  } else if (text.data[0] == '+') {
    i = 1;
  }
  big::number value;
  accumulate(value, text.data + i, text.length - i, radix);
  return value;
}

template <>
big::number weak<big::number>(const lstr_t& text) {
  // Syntax check and messages as for the 64-bit lenient conversion.
  bool overflow = false;
  conversion::weak::cvt<unsigned long long>(text, typeid(big::number), overflow);
  const char* s = text.data;
  const std::uint32_t n = text.length;
  std::uint32_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
  const char* integer = s + i;
  while (i < n && is_decimal(s[i])) ++i;
  const std::uint32_t integer_digits = static_cast<std::uint32_t>(s + i - integer);
  const char* fraction = s + i;
  std::uint32_t fraction_digits = 0;
  if (i < n && (s[i] == '.' || s[i] == ',')) {
    fraction = s + ++i;
    while (i < n && is_decimal(s[i])) ++i;
    fraction_digits = static_cast<std::uint32_t>(s + i - fraction);
  }
  bool exponent_negative = false;
  std::uint32_t exponent = 0;
  if (i < n) {  // 'e' or 'E', an optional sign and digits
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    for (; i < n; ++i) {
      exponent = exponent * 10 + static_cast<std::uint32_t>(s[i] - '0');
      if (exponent > 100000) exponent = 100000;  // far beyond 128 bits either way
    }
  }
  big::number value;
  accumulate(value, integer, integer_digits, 10);
  if (exponent == 0 && fraction_digits == 0) return value;
  // Every value is below 10^39: dividing by a larger power gives 0, where the modular power
  // would divide by a wrapped remainder.
  if (exponent_negative && exponent > 38) return big::number();
  const big::number power = power_of_ten(exponent);
  if (power.is_zero()) return big::maximum;
  if (exponent_negative) return value.div(power);  // the fraction never reaches the units
  value.mul(power);
  big::number f;
  if (exponent >= fraction_digits) {
    accumulate(f, fraction, fraction_digits, 10);
    f.mul(power_of_ten(exponent - fraction_digits));
  } else {
    accumulate(f, fraction, exponent, 10);  // the digits below the units are cut off
  }
  return value.add(f);
}

}  // namespace number

void add_number_to_string(const big::number& value, char* out) {
  char* text = BN_bn2dec(big::number_access::bn(value));
  if (text == nullptr) return;
  std::memcpy(out, text, std::strlen(text));
  OPENSSL_free(text);
}

void add_number_to_string(const big::number& value, std::string& out) {
  char* text = BN_bn2dec(big::number_access::bn(value));
  if (text == nullptr) return;
  out += text;
  OPENSSL_free(text);
}

namespace hex {

std::string to_string(const big::number& value, bool lower, bool prefix) {
  const BIGNUM* bn = big::number_access::bn(value);
  const int size = BN_num_bytes(bn) > 16 ? BN_num_bytes(bn) : 16;
  unsigned char bytes[64] = {};
  unsigned char* low = bytes;
  if (size <= static_cast<int>(sizeof bytes)) {
    BN_bn2binpad(bn, bytes, size);
    low = bytes + size - 16;
  }
  const char* alphabet = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string s;
  s.reserve(34);
  if (prefix) s += "0x";
  for (int i = 0; i < 16; ++i) {
    s += alphabet[low[i] >> 4];
    s += alphabet[low[i] & 0x0F];
  }
  return s;
}

}  // namespace hex

}  // namespace runtime

#include "records/token_number.h"

#include <cstdint>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/number.h"

namespace network::proto {

unsigned long long token_number(const std::string& token, unsigned bits, const std::type_info& target) {
  const unsigned long long value = runtime::number::conversion::strong::cvt<unsigned long long>(token, 0, target);
  // The conversion accepted the text: a "+" or a base prefix, then digits of that base. They
  // are read again, this time with the range checked.
  std::size_t at = 0;
  unsigned radix = 10;
  if (token[0] == '0') {
    const bool hexadecimal = token.size() >= 2 && (token[1] == 'x' || token[1] == 'X');
    radix = hexadecimal ? 16 : 8;
    at = hexadecimal ? 2 : 1;
  } else if (token[0] == '+') {
    at = 1;
  }
  std::uint64_t checked = 0;
  bool fits = true;
  for (; at < token.size() && fits; ++at) {
    const char c = token[at];
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    fits = !__builtin_mul_overflow(checked, radix, &checked) && !__builtin_add_overflow(checked, digit, &checked);
  }
  if (!fits || (bits < 64 && value >> bits != 0))
    ::exceptions_namespace::number_format_exception::raise("number \"%s\" out of the range of %u bits", token.c_str(),
                                                           bits);
  return value;
}

}  // namespace network::proto

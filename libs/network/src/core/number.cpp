#include "core/number.h"

#include <typeinfo>

#include "runtime/text/number.h"

namespace network::detail {

std::uint64_t bounded_number(const runtime::lstr_t& text, unsigned base, std::uint64_t max, bool& too_big) {
  const unsigned long long value =
      runtime::number::conversion::strong::cvt<unsigned long long>(text, base, typeid(unsigned long));
  // The text is well formed here. Sixteen significant digits of any base fit in 64 bits, so
  // only a longer text can have wrapped; every such number is far above any field's limit.
  runtime::lstr_t digits = text;
  runtime::lstr_t::drop(digits, '+');
  if ((base == 0 || base == 16) && digits.length >= 2 && digits.data[0] == '0' &&
      (digits.data[1] == 'x' || digits.data[1] == 'X')) {
    digits = runtime::lstr_t(digits.data + 2, digits.length - 2);
  }
  runtime::lstr_t::drop(digits, '0');
  too_big = digits.length > 16 || value > max;
  return value;
}

}  // namespace network::detail

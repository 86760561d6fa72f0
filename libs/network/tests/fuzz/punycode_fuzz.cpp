// Host names in both directions of the punycode conversion: any bytes convert or raise the
// library's error, and nothing is read or written past a label.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/dns/punycode.h"
#include "runtime/exceptions/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const runtime::lstr_t view(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  try {
    to_punycode(view);
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    from_punycode(view);
  } catch (const exceptions::impl::exception::shell&) {
  }
  return 0;
}

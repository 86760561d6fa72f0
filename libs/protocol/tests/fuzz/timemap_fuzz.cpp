// Arbitrary bytes as the text form of a week time map.
#include <cstddef>
#include <cstdint>

#include "protocol/timemap/timemap.h"
#include "runtime/exceptions/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const network::proto::timemap::impl<15> map(
        runtime::lstr_t(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)));
    map.to_string();
  } catch (const exceptions_namespace::BUG_exception::shell&) {
  }
  return 0;
}

// Arbitrary bytes as the text form of a rights set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/rights/rights.h"
#include "runtime/exceptions/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rights::rights_t set;
  try {
    set.load(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const exceptions::impl::exception::shell&) {
  }
  std::string out;
  set.store(out);
  set.binary(out);
  return 0;
}

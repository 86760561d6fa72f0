// The inflate filter on arbitrary received streams in arbitrary splits: it decodes or refuses
// with its own error, and what it decodes does not depend on the split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool refused = false, refused_whole = false;
  const std::string split = kst_fuzzing::inflate(nullptr, kst_fuzzing::split_stream(stream, data[0]), refused);
  const std::string whole = kst_fuzzing::inflate(nullptr, {{stream}}, refused_whole);
  // Output limits count per call, so only accepted streams must agree.
  if (!refused && !refused_whole && split != whole) std::abort();
  return 0;
}

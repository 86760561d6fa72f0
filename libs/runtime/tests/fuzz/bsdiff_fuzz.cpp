// Patch application: the first two bytes give the length of the old data (little-endian), the
// old data follows, the rest is the patch.
#include "fuzz_support.h"
#include "runtime/codecs/bsdiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t old_size = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
  std::string out = "untouched";
  try {
    runtime::bsdiff::apply_patch(kst_fuzz::view(data + 2, old_size),
                                 kst_fuzz::view(data + 2 + old_size, size - 2 - old_size), out);
  } catch (const kst_fuzz::library_error&) {
    if (out != "untouched") __builtin_trap();  // a refused patch leaves the output as it was
  }
  return 0;
}

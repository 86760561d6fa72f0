// Brotli decoding: the first four bytes are the expected size (little-endian, bounded), the
// rest the stream.
#include "fuzz_support.h"
#include "runtime/codecs/brotli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t expected = (data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24) % (1u << 24);
  std::string out;
  try {
    runtime::brotli_t().expand(kst_fuzz::text(data + 4, size - 4), expected, out);
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}

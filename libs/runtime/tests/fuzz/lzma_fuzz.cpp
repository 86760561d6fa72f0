// LZMA-alone unpacking of untrusted streams, with and without a bound on what they unpack to:
// any input either unpacks or raises the library's error, within bounded memory.
#include "fuzz_support.h"
#include "runtime/codecs/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out;
  try {
    runtime::lzma::unpack(data, static_cast<std::uint32_t>(size), out, -1);
  } catch (const kst_fuzz::library_error&) {
  }
  // The form for texts from outside with a bound of their own.
  std::string text = kst_fuzz::text(data, size);
  try {
    runtime::lzma::decompress(text, 1u << 16);
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}

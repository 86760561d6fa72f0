// LZMA-alone unpacking of untrusted streams, each with a bound on what it unpacks to: any input
// either unpacks within the bound or raises the library's error, within bounded memory. A
// stream that announces more than its bound is refused before a decoder (and its dictionary)
// exists.
#include "fuzz_support.h"
#include "runtime/codecs/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t k_limit = 16u << 20;
  std::string out;
  try {
    runtime::lzma::unpack(data, static_cast<std::uint32_t>(size), out, -1, k_limit);
  } catch (const kst_fuzz::library_error&) {
  }
  if (out.size() > k_limit) __builtin_trap();
  // The form for texts from outside with a bound of their own.
  std::string text = kst_fuzz::text(data, size);
  try {
    runtime::lzma::decompress(text, 1u << 16);
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}

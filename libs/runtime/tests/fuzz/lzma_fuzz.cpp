// LZMA-alone unpacking of untrusted streams: any input either unpacks or raises the library's
// error, within bounded memory: this caller takes at most 16 MiB, and a stream that announces
// more is refused before a decoder exists.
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
  return 0;
}

// LZMA-alone unpacking of untrusted streams: any input either unpacks or raises the library's
// error, within bounded memory.
#include "fuzz_support.h"
#include "runtime/codecs/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out;
  try {
    runtime::lzma::unpack(data, static_cast<std::uint32_t>(size), out, -1);
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}

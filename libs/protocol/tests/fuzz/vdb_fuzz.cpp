// Arbitrary bytes as the content of a virus base file.
#include <cstddef>
#include <cstdint>

#include "protocol/vdb/virus_base.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrel32::virus_base_info_t info;
  kestrel32::virus_base_info_c(runtime::lstr_t(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)),
                               "dir/fuzz.vdb", info);
  std::string text;
  info.to_string(text, true);
  return 0;
}

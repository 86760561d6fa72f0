// Arbitrary bytes as the text of an INI file.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "protocol/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ini::ini_t doc;
  try {
    doc.init(runtime::lstr_t(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)));
  } catch (const exceptions_namespace::ini_exception::shell&) {
  }
  doc.sort();
  return 0;
}

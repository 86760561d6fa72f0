// The XML configuration reader on arbitrary documents: parsed with the options of the real
// loader, then read into a fresh settings record. Errors must be exceptions, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "loader/config_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document document;
  if (!document.load_buffer(data, size, loader::xml::parse_options, loader::xml::encoding)) return 0;
  loader::config_t config;
  try {
    loader::xml::read(config, document);
  } catch (const std::exception&) {
  }
  return 0;
}

// The XML configuration reader on arbitrary documents: parsed with the options of the real
// loader, then read into a fresh settings record. A document is read or refused with the
// errors the reader documents: std::runtime_error for a bad version or setting, and the
// port conversion's std::invalid_argument and std::out_of_range.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "loader/config_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document document;
  if (!document.load_buffer(data, size, loader::xml::parse_options, loader::xml::encoding)) return 0;
  loader::config_t config;
  try {
    loader::xml::read(config, document);
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

// The reader of the XML configuration file, apart from the file loading, for the fuzz target.
#pragma once

#include <pugixml.hpp>

#include "loader/config.h"

namespace loader::xml {

// pugixml's defaults: CDATA, character and the predefined entity references, end-of-line
// normalisation, white-space conversion in attribute values. pugixml never expands entities
// that a document type declares, so nothing in the file can make it grow or reach outside.
inline constexpr unsigned parse_options = pugi::parse_default;
inline constexpr pugi::xml_encoding encoding = pugi::encoding_utf8;

// Overlays `config` with the settings of a parsed document.
void read(config_t& config, const pugi::xml_document& document);

}  // namespace loader::xml

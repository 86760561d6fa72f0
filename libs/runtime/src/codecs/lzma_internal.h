// Library-internal parts of the LZMA code, for its tests.
#pragma once

#include <cstdint>

namespace runtime::lzma::detail {

// The dictionary size the decoder takes for a stream with this 13-byte header.
uint32_t decoder_dictionary(const unsigned char* header);

}  // namespace runtime::lzma::detail

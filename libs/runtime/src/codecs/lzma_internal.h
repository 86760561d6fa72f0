// Library-internal parts of the LZMA code, for its tests.
#pragma once

#include <cstdint>

namespace runtime::lzma::detail {

// The dictionary size the decoder takes for a stream with this 13-byte header, for a caller
// that takes at most `limit` bytes.
uint32_t decoder_dictionary(const unsigned char* header, uint32_t limit = UINT32_MAX);

}  // namespace runtime::lzma::detail

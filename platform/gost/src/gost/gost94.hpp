// GOST R 34.11-94 hash over the library's cipher state.
#pragma once

#include <cstddef>

#include "gost/gost.h"

namespace gost::detail {

// Sets `data` up for a new message: zeroed hash state, S-box tables in the cipher state and the
// hash state pointing at it.
void hash_init(kst_gost94_md_data& data) noexcept;

void hash_update(kst_gost94_hash_state& state, const void* data, std::size_t length) noexcept;

// Writes the 32-byte digest. The state must be set up again before it is reused.
void hash_final(kst_gost94_hash_state& state, unsigned char digest[32]) noexcept;

// One-shot digest of a buffer.
void hash(const void* data, std::size_t length, unsigned char digest[32]) noexcept;

}  // namespace gost::detail

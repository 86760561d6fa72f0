// FILE READING HOOK: reads a file in 32 KiB blocks for the digests. Stands in for
// runtime::file_t::for_all until the file entries of the runtime exist; the errors are the
// ones that function raises.
#pragma once

#include <functional>

namespace runtime::hash::impl {

// Calls `block` once per block of the file, in file order; never for an empty file. Raises
// open_io_error_exception or read_io_error_exception.
void for_all_blocks(const char* path, const std::function<void(const char*, unsigned)>& block);

}  // namespace runtime::hash::impl

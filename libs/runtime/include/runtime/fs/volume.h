// Questions about the file systems that hold paths.
#pragma once

#include <cstdint>

namespace runtime {

// True when both paths lie on one mounted file system, so that a hard link between them can
// work. A path that does not exist yet is judged by its nearest existing parent.
bool is_on_same_fs(const char* first, const char* second);

// Space of the file system that holds the directory: the bytes free for the caller, 0, the
// total bytes and 0, each stored when its pointer is not null. False, with nothing stored,
// when the query fails.
bool fs_stat(const char* directory, std::uint64_t* free_for_caller, std::uint64_t* reserved, std::uint64_t* total,
             std::uint64_t* reserved_total);

}  // namespace runtime

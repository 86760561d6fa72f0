// File helpers of the substitutes that keep state on disk.
#pragma once

#include <string>

namespace win32 {

// Writes `bytes` to a new temporary file (mode 0600) in the directory of `path`, flushes it and
// renames it over `path`; with `no_replace` an existing `path` is left alone and EEXIST is the
// result. 0 or an errno value.
int write_file_replacing(const std::string& path, const std::string& bytes, bool no_replace);
// The whole content of a file; 0 or an errno value.
int read_whole_file(const std::string& path, std::string& bytes);
// Creates a directory with mode 0700 when it does not exist; 0 or -1 with errno.
int ensure_directory(const std::string& directory);

}  // namespace win32

// Whole-file reading for small files.
#pragma once

#include <string>

namespace runtime::utils::common {

// Appends the whole file to `out` (which is not emptied first) and returns it. Raises
// io_error_exception "unable to open file \"%s\" for read because of %s" or "unable to read
// file \"%s\" because of %s".
std::string& read_entire_file(std::string& out, const char* path);

}  // namespace runtime::utils::common

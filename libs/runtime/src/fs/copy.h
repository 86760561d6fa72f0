// The byte copy behind file::copy and the cross-file-system move.
#pragma once

#include <string>

namespace runtime::fs::impl {

// Copies the content of `from` (read through the gzip reader when `from_gz`) into a new file
// beside `to` (written as gzip, level 9, when `to_gz`) that gets the source's permission
// bits, then renames it to `to`: over an existing file when `replace`, else only while the
// name is still free. Nothing is left at `to` when a step fails. Throws kinds of
// io_error_exception; a taken target gives creat_io_error_exception with the copy's own
// "target already exists" text.
void copy_content(const std::string& from, const std::string& to, bool from_gz, bool to_gz, bool replace);

}  // namespace runtime::fs::impl

// Removal of a whole directory tree without following symbolic links.
#pragma once

#include <string>

namespace runtime::fs::impl {

// Removes the directory and everything below it, bottom-up. A symbolic link is removed as a
// link, whatever it points to. A missing directory is no error. Throws
// remove_io_error_exception with "unable to read directory \"%s\" because of %s" or
// "unable to remove %s \"%s\" because of %s" ("directory" or "file").
void remove_tree(const std::string& dir);

}  // namespace runtime::fs::impl

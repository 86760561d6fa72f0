/*
 * Appends a whole file's bytes to a string. The file is opened read-only and read in 4096-byte
 * blocks until a read returns 0. The descriptor is closed after a read error, after a failed
 * append and at the normal end, and every error is raised as io_error_exception.
 */
#include "runtime/utils/common.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"

namespace runtime::utils::common {

std::string& read_entire_file(std::string& out, const char* path) {
  int fd = -1;
  if (!file::open(fd, path, file::OF_READONLY, 0)) {
    const error_saver_t saver;
    exceptions_namespace::io_error_exception::raise("unable to open file \"%s\" for read because of %s", path,
                                                    get_last_error(saver).c_str());
  }
  char block[4096];
  for (;;) {
    const int n = file::read(fd, block, sizeof block);
    if (n < 0) {
      const error_saver_t saver;
      // The reason is taken before close, so the close cannot replace the error being reported.
      const std::string reason = get_last_error(saver);
      file::close(fd);
      exceptions_namespace::io_error_exception::raise("unable to read file \"%s\" because of %s", path, reason.c_str());
    }
    // A read of 0 bytes marks the end of the file.
    if (n == 0) break;
    try {
      // If appending throws, the descriptor is closed before the rethrow, and out keeps the blocks
      // appended so far.
      out.append(block, static_cast<std::size_t>(n));
    } catch (...) {
      file::close(fd);
      throw;
    }
  }
  file::close(fd);
  return out;
}

}  // namespace runtime::utils::common

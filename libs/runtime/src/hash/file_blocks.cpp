/*
 * Reads a file through a raw descriptor in 32768-byte blocks and hands each filled part of the
 * buffer to a callback, in file order. The descriptor wrapper closes the file on every exit,
 * including when an error is raised or the callback throws.
 */
#include "hash/file_blocks.h"

#include "runtime/exceptions/kinds.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace runtime::hash::impl {

namespace {

constexpr unsigned block_size = 32768;

// The reason text of the failed call's errno (no Win32-style error is involved here).
std::string reason_text() {
  // errno is saved first because set_last_error may change it, then put back so that
  // get_last_error reports the failed call's value.
  const int error = errno;
  set_last_error(0);
  errno = error;
  runtime::error_saver_t saver;
  return get_last_error(saver);
}

struct descriptor {
  int fd;
  ~descriptor() {
    // A failed open leaves -1, which is never closed.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void for_all_blocks(const char* path, const std::function<void(const char*, unsigned)>& block) {
  descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    exceptions_namespace::open_io_error_exception::raise("unable to open file \"%s\" because of %s", path,
                                                         reason_text().c_str());
  }
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<char[]> buffer(new char[block_size]);
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer.get(), block_size);
    if (got < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      exceptions_namespace::read_io_error_exception::raise("unable to read block of file \"%s\" because of %s",
                                                           path, reason_text().c_str());
    }
    if (got == 0) break;
    // A short read passes only the bytes it got. The pointer is valid only during the call,
    // because the next read reuses the buffer.
    block(buffer.get(), static_cast<unsigned>(got));
  }
}

}  // namespace runtime::hash::impl

#include "loader/destination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "loader/directories.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"

namespace loader {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
  const runtime::error_saver_t error;
  exceptions_namespace::open_io_error_exception::raise("unable to %s lock file \"%s\" because of %s", what,
                                                       path.c_str(), get_std_error(error).c_str());
}

}  // namespace

destination_lock_t::destination_lock_t(const std::string& directory)
    : path_(join_path(directory, file_name)) {
  runtime::file::create_path(directory, 0755);
  // A run that ends removes the file while it holds the lock, so a lock taken on a file that is
  // no longer the one under the name is no lock: it is taken again on the file now there.
  for (;;) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("open", path_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        exceptions_namespace::destination_busy_exception::raise(
            "Directory \"%s\" is in use by another run of kstderevoved", directory.c_str());
      }
      errno = error;
      fail("lock", path_);
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

destination_lock_t::destination_lock_t(destination_lock_t&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

destination_lock_t::~destination_lock_t() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace loader

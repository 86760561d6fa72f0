/*
 * Creates a uniquely named temporary file beside a target, then closes, syncs and renames it into
 * place, and removes it on destruction unless it was placed. It also holds the complete-write loop
 * and the directory sync used after a rename.
 */
#include "fs/temp.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "fs/sys.h"
#include "runtime/fs/seams.h"
#include "runtime/text/dumps.h"
#include "runtime/text/format.h"

namespace runtime::fs::impl {

temp_file_t::temp_file_t(const std::string& target, int mode) {
  // Up to 100 names are tried. Only EEXIST, a name already taken, moves on to a new random name,
  // and any other error stops at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_ = target + temp_infix;
    random_string(name_, temp_random_length, temp_random_length);
    // O_EXCL with O_NOFOLLOW never opens an existing file or a link found under the name.
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    os::fail();
    // An empty name marks a failed creation, so the destructor does nothing and commit fails with
    // EBADF.
    name_.clear();
  }
}

temp_file_t::~temp_file_t() {
  if (name_.empty()) return;
  // The errors of a failure that came before destruction are kept across close and unlink.
  error_saver_t keep;
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(name_.c_str());
}

bool temp_file_t::close() noexcept {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // The descriptor is marked closed before closing, so neither a later call nor the destructor
  // closes it again.
  fd_ = -1;
  return ::close(fd) == 0 || os::fail();
}

bool temp_file_t::sync() noexcept {
  if (fd_ < 0) return os::fail(EBADF);
  return seams::sync()(fd_) == 0 || os::fail();
}

bool temp_file_t::commit(const std::string& target, bool replace) noexcept {
  if (name_.empty()) return os::fail(EBADF);
  if (replace) {
    if (::rename(name_.c_str(), target.c_str()) != 0) return os::fail();
  } else if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Only a file system without RENAME_NOREPLACE support falls back to link followed by unlink.
    if (errno != EINVAL && errno != ENOSYS) return os::fail();
    // The file system cannot rename without replacing: a hard link refuses a taken name too.
    if (::link(name_.c_str(), target.c_str()) != 0) return os::fail();
    ::unlink(name_.c_str());
  }
  placed_ = true;
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size) {
    // Short writes continue with the rest, e.g. 100 bytes written as 60 and then 40.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::fail();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "a/b" syncs "a", "/b" syncs "/", and "b" syncs ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os::fail();
  const bool ok = ::fsync(fd) == 0 || os::fail();
  const error_saver_t keep;
  ::close(fd);
  return ok;
}

}  // namespace runtime::fs::impl

/*
 * Wraps POSIX descriptor I/O for the codecs. fd_t owns one descriptor and closes it on reset,
 * while read_full and write_full loop over short transfers and EINTR. The whole-file, output-file
 * and directory helpers are built on these. write_whole goes through a temporary sibling from
 * mkostemp that is renamed over the target. out_file_t is constructed, written any number of
 * times, then closed, and each failure raises an exception naming the path.
 */
#include "codecs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "codecs/support.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"

namespace runtime::codecs::files {

// Gives up ownership without closing, so the caller must close the returned descriptor; this
// object then holds -1 and its destructor closes nothing.
int fd_t::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void fd_t::reset(int fd) noexcept {
  if (fd_ >= 0) {
    error_saver_t keep;
    file::close(fd_);
  }
  fd_ = fd;
}

ssize_t read_full(int fd, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, length - done);
    // An interrupted read is retried, and n == 0 means end of file, so asking 100 bytes of a
    // 60-byte file returns 60.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure; otherwise the loop could spin without progress.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void read_whole(const char* path, std::string& out) {
  fd_t fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      exceptions_namespace::noent_exception::raise("unable to open file \"%s\" because of %s", path, codecs::last_error().c_str());
    exceptions_namespace::read_io_error_exception::raise("unable to open file \"%s\" because of %s", path,
                                                         codecs::last_error().c_str());
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0)
    exceptions_namespace::read_io_error_exception::raise("unable to read file \"%s\" because of %s", path,
                                                         codecs::last_error().c_str());
  // Files of 0xFFFFFFFF bytes or more are refused before the string is allocated.
  if (static_cast<uint64_t>(sb.st_size) >= 0xFFFFFFFFull)
    exceptions_namespace::read_io_error_exception::raise("file \"%s\" is too big to read", path);
  std::string data(static_cast<size_t>(sb.st_size), '\0');
  const ssize_t n = read_full(fd.get(), data.data(), data.size());
  if (n < 0)
    exceptions_namespace::read_io_error_exception::raise("unable to read file \"%s\" because of %s", path,
                                                         codecs::last_error().c_str());
  // The file may have shrunk since fstat, so the string is cut to what was read; out is only
  // swapped after success and stays untouched on any raise.
  data.resize(static_cast<size_t>(n));
  out.swap(data);
}

void write_whole(const char* path, const void* data, size_t length) {
  std::string temp = std::string(path) + ".XXXXXX";
  fd_t fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    exceptions_namespace::creat_io_error_exception::raise("unable to create file \"%s\" because of %s", path,
                                                          codecs::last_error().c_str());
  // Short-circuits, so fsync and fchmod run only after a full write; mkostemp creates the file
  // with mode 0600, hence the fchmod.
  const bool ok = write_full(fd.get(), data, length) && ::fsync(fd.get()) == 0 && ::fchmod(fd.get(), 0644) == 0;
  // release passes the descriptor to close so fd_t will not close it twice; on failure it stays
  // owned and the destructor closes it.
  const int rc = ok ? ::close(fd.release()) : -1;
  if (rc != 0 || ::rename(temp.c_str(), path) != 0) {
    // The reason is taken before unlink, which may overwrite errno.
    const std::string reason = codecs::last_error();
    ::unlink(temp.c_str());
    exceptions_namespace::write_io_error_exception::raise("unable to write file \"%s\" because of %s", path,
                                                          reason.c_str());
  }
}

out_file_t::out_file_t(const char* path, int mode) : path_(path) {
  int fd = -1;
  // Removing first lets the exclusive create succeed over an existing file; ENOENT only means
  // there was nothing to remove.
  if ((::unlink(path) != 0 && errno != ENOENT) ||
      !file::open(fd, path, file::OF_CREATE | file::OF_EXCLUSIVE | file::OF_WRITEONLY, mode))
    exceptions_namespace::creat_io_error_exception::raise("unable to create file \"%s\" because of %s", path,
                                                          codecs::last_error().c_str());
  fd_.reset(fd);
}

void out_file_t::prealloc(uint32_t size) noexcept {
  if (fd_ && size > 0) {
    error_saver_t keep;
    file::prealloc(fd_.get(), size);
  }
}

void out_file_t::write(const void* data, size_t length) {
  if (!write_full(fd_.get(), data, length)) {
    const std::string reason = codecs::last_error();
    // The descriptor is closed before raising, so a later close() does nothing.
    fd_.reset();
    exceptions_namespace::write_io_error_exception::raise("unable to write file \"%s\" because of %s", path_.c_str(),
                                                          reason.c_str());
  }
}

void out_file_t::close() {
  if (fd_ && file::close(fd_.release()) != 0)
    exceptions_namespace::close_io_error_exception::raise("unable to close file \"%s\" because of %s", path_.c_str(),
                                                          codecs::last_error().c_str());
}

bool list_dir(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  // readdir returns null both at the end and on error, and only errno tells the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  // errno is restored after closedir so the caller sees readdir's error.
  errno = err;
  return err == 0;
}

}  // namespace runtime::codecs::files

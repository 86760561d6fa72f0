/*
 * Writes and reads whole files through POSIX calls. A write goes to a mkstemp file beside the
 * target, is flushed with fsync and only then renamed over the target, so the name shows either
 * the old or the whole new content. With no_replace an existing target is refused. The functions
 * return 0 or an errno value, except ensure_directory.
 */
#include "store_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace win32 {
namespace {

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "a/b" gives "a", "/x" gives "/" and "x" gives "."; the temporary file shares the target's
  // directory so the rename stays on one file system.
  return slash == 0 ? "/" : path.substr(0, slash);
}

int write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Puts the temporary file in place without replacing an existing file.
int place_new(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS mean the no-replace flag is not supported; any other error, such as EEXIST,
  // is final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link fails when the name is taken.
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

}  // namespace

int write_file_replacing(const std::string& path, const std::string& bytes, bool no_replace) {
  std::string temp = directory_of(path) + "/.kst-reg-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());  // O_EXCL, mode 0600
  if (fd < 0) return errno;
  temp.assign(name.data());
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (no_replace) {
      err = place_new(temp, path);
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      err = errno;
    }
  }
  // On any failure the temporary file is removed.
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

int read_whole_file(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The output is cleared only once the file opens; after a read error it holds what was read so
  // far.
  bytes.clear();
  char buffer[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

int ensure_directory(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return -1;
}

}  // namespace win32

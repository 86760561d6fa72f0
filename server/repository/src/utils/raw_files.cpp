/*
 * Implements the descriptor-level file helpers with open, write and close. read_only_file_t holds
 * one descriptor for its whole lifetime. write_new_file creates a file exclusively and writes
 * until every byte is in.
 */
#include "utils/raw_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace server::repository::utils {

read_only_file_t::read_only_file_t(const std::string& path, int flags) noexcept
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags)) {}

read_only_file_t::~read_only_file_t() {
  if (fd_ >= 0) ::close(fd_);
}

bool write_new_file(const std::string& path, const char* data, std::uint64_t length, unsigned mode,
                    std::optional<file_digests::identity_t>* identity) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, mode);
  // An existing name is unlinked once and the exclusive open tried again. If the unlink fails, or
  // another file takes the name in between, the call fails.
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return false;
  for (std::uint64_t done = 0; done < length;) {
    const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(length - done));
    // A write interrupted by a signal is retried. A zero-byte write is treated as EIO so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      // errno is taken before close and restored after it, since close may overwrite it.
      errno = error;
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  // The identity is read from the still-open descriptor, after every byte has been written.
  if (identity != nullptr) *identity = file_digests::identity_t::of_open(fd);
  return ::close(fd) == 0;
}

}  // namespace server::repository::utils

// The status record of a file-system entry, with 64-bit sizes and times.
#pragma once

#include <cstdint>

namespace runtime::fs {

struct stat_t {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // type bits (mask 0xF000: 0x4000 directory, 0x8000 regular file) and permissions
  std::uint64_t nlink = 0; // 0: not known
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::int64_t size = 0;
  std::int64_t atime = 0;  // seconds since 1970
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  // The nanoseconds within the second of the modification and change times.
  std::uint32_t mtime_nsec = 0;
  std::uint32_t ctime_nsec = 0;
};

// The status of a path, following symbolic links (stat) or not (lstat). On failure they
// return false and leave errno and the Win32-style last error describing it.
bool stat(const char* path, stat_t& out) noexcept;
bool lstat(const char* path, stat_t& out) noexcept;
// The same for an open file descriptor.
bool fstat(int fd, stat_t& out) noexcept;

}  // namespace runtime::fs

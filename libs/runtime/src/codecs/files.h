// The few file operations the codecs need, over plain POSIX calls: status, whole-file read
// and replace, block reading, creation of an output file, directory listing, MD5.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace runtime::codecs::files {

enum class kind { missing, regular, directory, other };

struct status_t {
  kind type = kind::missing;
  uint64_t size = ~uint64_t{0};
  time_t mtime = 0;
};

// Status of the path itself (a symbolic link is kind::other).
status_t status(const char* path);

// The whole content of a regular file of less than 4 GiB; raises noent_exception for a
// missing file, read_io_error_exception otherwise.
void read_whole(const char* path, std::string& out);

// Replaces the file by the data: a temporary file in the same directory, flushed, then
// renamed over the target. Raises creat/write_io_error_exception.
void write_whole(const char* path, const void* data, size_t length);

// A descriptor closed on destruction.
class fd_t {
 public:
  fd_t() noexcept = default;
  explicit fd_t(int fd) noexcept : fd_(fd) {}
  ~fd_t() { reset(); }
  fd_t(fd_t&& other) noexcept : fd_(other.release()) {}
  fd_t& operator=(fd_t&& other) noexcept;
  int get() const noexcept { return fd_; }
  int release() noexcept;
  void reset() noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads `length` bytes or up to the end of the file; returns the count, -1 on error.
ssize_t read_full(int fd, void* buffer, size_t length);
// Writes everything; false on error.
bool write_full(int fd, const void* data, size_t length);

// An output file made anew: an existing file is removed first, so a hard-linked twin is never
// written through. Raises creat/write_io_error_exception naming the file.
class out_file_t {
 public:
  out_file_t(const char* path, int mode);
  // Reserves disk space for `size` bytes without changing the file's size.
  void prealloc(uint64_t size) noexcept;
  void write(const void* data, size_t length);
  void close();

 private:
  std::string path_;
  fd_t fd_;
};

// The names in a directory, "." and ".." left out, sorted byte-wise; false when it cannot
// be listed (errno tells why).
bool list_dir(const std::string& path, std::vector<std::string>& names);

// The absolute form of a path ("." and ".." folded, repeated slashes joined), symbolic links
// not resolved.
std::string full_path(const std::string& path);

// Creates the missing directories on the way to a file with `mode`; 0, or -1 with errno.
int create_path_to_file(const std::string& file, int mode);

// MD5 digest of a stream of blocks.
class md5_t {
 public:
  md5_t();
  ~md5_t();
  md5_t(const md5_t&) = delete;
  md5_t& operator=(const md5_t&) = delete;
  void feed(const void* data, size_t length);
  // Lower-case hexadecimal digest; ends the digest.
  std::string hex_digest();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace runtime::codecs::files

// File work of the codecs that the runtime's file layer does not offer yet: whole-file read
// and replace, an output file made anew, directory listing. The rest (status, block reading,
// descriptors, paths, preallocation) is the runtime's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace runtime::codecs::files {

// The whole content of a regular file of less than 4 GiB; raises noent_exception for a
// missing file, read_io_error_exception otherwise.
void read_whole(const char* path, std::string& out);

// Replaces the file by the data: a temporary file in the same directory, flushed, then
// renamed over the target. Raises creat/write_io_error_exception.
void write_whole(const char* path, const void* data, size_t length);

// A descriptor closed on destruction (errno kept).
class fd_t {
 public:
  fd_t() noexcept = default;
  explicit fd_t(int fd) noexcept : fd_(fd) {}
  ~fd_t() { reset(); }
  fd_t(const fd_t&) = delete;
  fd_t& operator=(const fd_t&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept;
  // Closes the descriptor held and takes `fd`.
  void reset(int fd = -1) noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads `length` bytes or up to the end of the file; returns the count, -1 on error.
ssize_t read_full(int fd, void* buffer, size_t length);
// Writes everything; false on error.
bool write_full(int fd, const void* data, size_t length);

// An output file made anew: an existing file is removed first, so a hard-linked twin is never
// written through. Raises creat/write/close_io_error_exception naming the file.
class out_file_t {
 public:
  out_file_t(const char* path, int mode);
  // Reserves disk space for the first `size` bytes.
  void prealloc(uint32_t size) noexcept;
  void write(const void* data, size_t length);
  void close();

 private:
  std::string path_;
  fd_t fd_;
};

// The names in a directory, "." and ".." left out, sorted byte-wise; false when it cannot
// be listed (errno tells why).
bool list_dir(const std::string& path, std::vector<std::string>& names);

}  // namespace runtime::codecs::files

// Names and files that are created atomically next to their final place.
#pragma once

#include <functional>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime::fs::impl {

// The name of a temporary file beside `target`: "<target>" + temp_infix + temp_random_length
// random letters and digits.
inline constexpr char temp_infix[] = ".tmp-";
inline constexpr std::size_t temp_random_length = 8;

// A new file beside `target` named "<target>.tmp-<random>", created exclusively with `mode`
// (the umask applies) and opened for writing. Removed on destruction unless released.
class temp_file_t {
 public:
  temp_file_t(const std::string& target, int mode);
  ~temp_file_t();
  temp_file_t(const temp_file_t&) = delete;
  temp_file_t& operator=(const temp_file_t&) = delete;

  // -1 when the file could not be created (errno and the last error say why).
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }
  // Closes the descriptor; false (errors set) when the close reported a failure.
  bool close() noexcept;
  // Writes the file's content to the disk; false (errors set) on failure.
  bool sync() noexcept;
  // Gives the descriptor up without closing it (a stream took it over).
  void forget_fd() noexcept { fd_ = -1; }
  // Renames the file to `target`, replacing it or, without `replace`, only when nothing is
  // there; false with the errors set otherwise (EEXIST for a taken target).
  bool commit(const std::string& target, bool replace) noexcept;

 private:
  std::string name_;
  int fd_ = -1;
  bool placed_ = false;
};

// Writes the whole block; false with the errors set on failure.
bool write_all(int fd, const char* data, std::size_t size) noexcept;

// Writes a file as runtime::lstr2file does (its flags, checks, texts and the rename into
// place), its content written by `write` into the temporary file's descriptor; `write` returns
// false with the errors set when writing failed. When it throws, no file is left behind.
void replace_file(const lstr_t& path, int flags, const std::function<bool(int fd)>& write);

// Makes the names in the directory that holds `path` durable (after a rename into it); false
// with the errors set on failure.
bool sync_directory_of(const std::string& path);

}  // namespace runtime::fs::impl

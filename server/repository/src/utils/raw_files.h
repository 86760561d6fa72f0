// Files through the system's own calls, where a caller needs the descriptor: a file read a
// piece at a time with its status, a new file written whole with its identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cache/file_digests.h"

namespace server::repository::utils {

// A file opened for reading (O_RDONLY | O_CLOEXEC | O_NOCTTY and `flags`), closed with this
// object.
class read_only_file_t {
 public:
  explicit read_only_file_t(const std::string& path, int flags = 0) noexcept;
  read_only_file_t(const read_only_file_t&) = delete;
  read_only_file_t& operator=(const read_only_file_t&) = delete;
  ~read_only_file_t();

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Writes `length` bytes into a new file at `path` with the permission bits `mode` (what was left
// at that name goes first) and, with `identity`, gives the file's identity once they are all
// in. False, with errno, when that fails; the file may be left behind.
bool write_new_file(const std::string& path, const char* data, std::uint64_t length, unsigned mode,
                    std::optional<file_digests::identity_t>* identity);

}  // namespace server::repository::utils

// Whole files between disk and memory: the sinks that runtime::read_file fills, the reader
// itself and runtime::lstr2file, which writes a run of bytes as a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime {

// Where runtime::read_file puts what it reads.
class if_memreader_t {
 public:
  virtual ~if_memreader_t();
  // Writable room for exactly `n` bytes after what the sink already holds. The base raises
  // BUG_exception.
  virtual char* extend(unsigned n) const;
  // Gives back the last `n` bytes that `extend` handed out, so that a read that fails leaves
  // the sink as it was. The base keeps them.
  virtual void retract(unsigned n) const;
};

// Appends to a string that the caller owns and keeps alive while the reader is used.
class str_memreader_t : public if_memreader_t {
 public:
  explicit str_memreader_t(std::string& target) noexcept : target_(&target) {}
  // The new bytes are zero until the reader fills them.
  char* extend(unsigned n) const override;
  void retract(unsigned n) const override;

 private:
  std::string* target_;
};

// The count of runtime::read_file that stands for the whole file.
constexpr std::uint32_t read_whole_file = 0xFFFFFFFFu;

// Adds `count` bytes of the file from `offset` to the sink; read_whole_file (with offset 0)
// reads everything. A missing file throws noent_exception; a range outside the file
// invalid_io_range_exception; anything else io_error_exception. On failure the sink holds
// what it held before.
void read_file(const if_memreader_t& sink, const char* path, std::uint32_t offset, std::uint32_t count);

// Flags of runtime::lstr2file, combined by OR.
enum lstr2file_flags_t : int {
  L2F_FLUSH = 1,      // make the new content and its name durable before returning
  L2F_MAKE_PATH = 2,  // create missing directories on the way to the file
  L2F_PRIVATE = 4,    // the file gets the permission bits 0600
  L2F_APPEND = 8,     // the data follows the existing content
  // A file that serves only while this process runs, which removes it at its end: its content
  // is not forced to the disk before the rename. A crash may leave it empty or short (never
  // with bytes of an older content); the next run writes it anew.
  L2F_TRANSIENT = 16,
};

// Writes the data as the whole file (or after its content with L2F_APPEND). The new content
// goes to a temporary file beside the target that is flushed and then renamed over it: the
// target's name never shows a partly written file, and other hard links of an old file keep
// the old content. A replaced file keeps its permission bits unless L2F_PRIVATE is given; a
// symbolic link at the target is replaced, not written through. Throws io_error_exception.
void lstr2file(const lstr_t& path, const lstr_t& data, int flags);
// The same with the content written piece by piece: the pieces that `next` gives, one after
// the other, until it gives an empty one. A file of many pieces needs no room for all of them
// at once. When `next` throws, the target stays as it was and the exception goes on.
void pieces2file(const lstr_t& path, const std::function<lstr_t()>& next, int flags);

}  // namespace runtime

// A named file handle that reads or writes a file plainly or as a gzip stream (level 9), and
// the whole-file `save` and `restore` built on it.
//
// Misuse (reading a file created for writing, using a closed handle, opening twice) raises
// BUG_exception; input and output errors raise kinds of io_error_exception (through the zlib
// result check for gzip streams); closing never throws. The name "-" stands for standard
// input when opened and standard output when created.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace runtime {

class file_t;
class file_io_impl_t;

namespace fs::impl {
struct file_io_access;
}  // namespace fs::impl

class file_io_t {
 public:
  // Flags of `save`, combined by OR.
  enum save_flags_t : int {
    SAVE_PRIVATE = 1,     // permission bits 0600 for the file and 0700 for directories made
    SAVE_COMPRESSED = 2,  // write a gzip stream
    SAVE_MAKE_PATH = 4,   // make the missing directories on the way to the file
  };

  explicit file_io_t(const file_t& file);
  explicit file_io_t(const lstr_t& name);
  file_io_t(const file_io_t&) = delete;
  file_io_t& operator=(const file_io_t&) = delete;
  // Takes the other's name, direction and open file; this object's own file is closed first.
  file_io_t& operator=(file_io_t&& other);
  virtual ~file_io_t();

  // Only while nothing is open.
  void set_name(const lstr_t& name);
  bool is_open() const noexcept { return impl_ != nullptr; }

  // Opens the named file for reading; a gzip reader passes data that is not gzip through.
  file_io_t& open(bool compressed);
  // Creates the named file for writing with the permission mode; an existing file of the name
  // is unlinked first, so its other hard links keep the old content.
  file_io_t& create(bool compressed, int mode);

  // Reads `length` bytes. With `count`, the end of the file stores the number read and a read
  // error stores all ones (the file is then closed); without it both throw and close the file.
  void read_data(void* buffer, unsigned length, unsigned* count);
  void write_data(const void* buffer, unsigned length);
  // Flushes a plain file to disk; a gzip stream is left as it is.
  void flush_data();
  // Origin 0 start, 1 current, 2 end (not for gzip streams); the new position.
  unsigned seek(unsigned offset, int origin);
  // Reserves disk space for a plain file; nothing for a gzip stream.
  void prealloc(unsigned size);
  virtual void close(bool);

  // Writes the data as the whole file (see save_flags_t). The content goes to a temporary
  // file beside the target that is flushed and renamed over it: other hard links of an old
  // file keep their content and the target's name never shows a partly written file.
  static void save(const char* path, const lstr_t& data, int flags);
  // Appends the whole file to `output`, read through the gzip reader when `compressed`.
  static void restore(const char* path, std::string& output, bool compressed);

 private:
  friend struct fs::impl::file_io_access;

  // Sets up the implementation over a descriptor that this object then owns.
  void attach(int fd, bool compressed);

  std::string name_;
  bool reading_ = true;
  file_io_impl_t* impl_ = nullptr;
};

}  // namespace runtime

// The two implementations behind runtime::file_io_t, and the access that the file code of
// this library has to a stream's set-up and checked close.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>

#include "runtime/fs/file_io.h"

namespace runtime {

// One open file of a file_io_t. Its messages use the owner's name and its error paths close
// the owner (which deletes the implementation): they copy what they need first.
class file_io_impl_t {
 public:
  file_io_impl_t(const std::string* name, file_io_t* owner) noexcept : name_(name), owner_(owner) {}
  virtual ~file_io_impl_t();
  file_io_impl_t(const file_io_impl_t&) = delete;
  file_io_impl_t& operator=(const file_io_impl_t&) = delete;

  virtual void flush() = 0;
  virtual void write(const void* buffer, unsigned length) = 0;
  virtual void read(void* buffer, unsigned length, unsigned* count) = 0;
  virtual unsigned seek(unsigned offset, int origin) = 0;
  virtual void prealloc(unsigned size) = 0;
  // Never throws: a failure is logged.
  virtual void close(bool) = 0;
  // Closes and raises what `close` only logs, for writers that must know that the last data
  // reached the file.
  virtual void finish() = 0;

  // The object that holds the implementation from now on.
  void rebind(const std::string* name, file_io_t* owner) noexcept {
    name_ = name;
    owner_ = owner;
  }

 protected:
  const std::string* name_;
  file_io_t* owner_;
};

namespace file_io::local {

class io_plain_t final : public file_io_impl_t {
 public:
  io_plain_t(const std::string* name, int fd, file_io_t* owner) noexcept : file_io_impl_t(name, owner), fd_(fd) {}
  ~io_plain_t() override;

  void flush() override;
  void write(const void* buffer, unsigned length) override;
  void read(void* buffer, unsigned length, unsigned* count) override;
  unsigned seek(unsigned offset, int origin) override;
  void prealloc(unsigned size) override;
  void close(bool) override;
  void finish() override;

 private:
  int fd_;
};

class io_compr_t final : public file_io_impl_t {
 public:
  io_compr_t(const std::string* name, gzFile gz, bool reading, file_io_t* owner) noexcept
      : file_io_impl_t(name, owner), gz_(gz), operation_(reading ? "inflate" : "deflate") {}
  ~io_compr_t() override;

  void flush() override;
  void write(const void* buffer, unsigned length) override;
  void read(void* buffer, unsigned length, unsigned* count) override;
  unsigned seek(unsigned offset, int origin) override;
  void prealloc(unsigned size) override;
  void close(bool) override;
  void finish() override;

 private:
  // Raises the failure of the stream through the zlib result check; `text` ends with the
  // file name in double quotes.
  [[noreturn]] void raise(const std::string& text, int code);

  gzFile gz_;
  const char* operation_;
};

}  // namespace file_io::local

namespace fs::impl {

struct file_io_access {
  // Makes `stream` write into `fd` (the stream owns it from now on), plainly or as gzip.
  static void attach_writer(file_io_t& stream, int fd, bool compressed);
  // Closes `stream`, raising a failure that close would only log.
  static void finish(file_io_t& stream);
};

// Calls `fn` with the decompressed content of the gzip file at `path`, block by block. A
// damaged or cut stream raises io_error_exception "unable to read data from file \"%s\"".
void for_all_compressed(const std::string& path, const std::function<void(const char*, unsigned)>& fn);

}  // namespace fs::impl
}  // namespace runtime

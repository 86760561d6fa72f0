/*
 * Reads or writes one named file, or standard input or output for "-", either plainly through a
 * descriptor or as a gzip stream through zlib. open and create get a descriptor, attach wraps it
 * in io_plain_t or io_compr_t, and the checked *_data methods forward to that implementation. Each
 * implementation points at its owner's name and at the owner itself; its error paths close the
 * owner, which deletes the implementation, so a moved handle must rebind it. save writes gzip data
 * through a temporary file that is synced before it replaces the target, and restore appends
 * decompressed content to a string in 32768-byte blocks.
 */
#include "runtime/fs/file_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "fs/file_io_impl.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/codecs/zstream.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/memreader.h"
#include "runtime/logging/subsystem.h"

namespace runtime {
namespace {

using namespace exceptions_namespace;
namespace os = fs::os;

// The most that one system or gzip call is asked to move.
constexpr unsigned k_max_chunk = 1u << 30;
// Block size for for_all_compressed; a block that comes back shorter than this ends its loop.
constexpr unsigned k_block = 32768;

// A failure of a gzip stream, described while the stream still exists.
struct gz_failure_t {
  std::string message;
  // zlib result code handed to z_stream_t::check; operation names the direction ("inflate" or
  // "deflate").
  int code;
  const char* operation;

  // Runs the zlib result check; a check that lets the failure pass is a bug.
  [[noreturn]] void raise() const {
    // Position 0 against base 1: the text gets no position part.
    z_stream_t::check(code, operation, message.c_str(), 0, 1);
    // Reached only when check returns for the code it was given.
    BUG_exception::raise("assertion failed: continued after error");
  }
};

// With an open stream, zlib's own message is appended and zlib's error state replaces `code`; with
// a null stream the given code stands. For example, a truncated read gives "unable to read data
// from compresed file \"a.gz\" because of <zlib text>" and zlib's code.
gz_failure_t describe(gzFile gz, const char* operation, std::string text, int code) {
  if (gz) {
    int state = Z_OK;
    const char* library_text = gzerror(gz, &state);
    text += " because of ";
    // gzerror can give a null text; nothing is appended then.
    text += library_text ? library_text : "";
    code = state;
  }
  // Z_ERRNO means the cause is a system error, so it is recorded through os::fail as other system
  // failures are.
  if (code == Z_ERRNO) os::fail();
  return {std::move(text), code, operation};
}

std::string quoted(const char* what, const std::string& name) { return std::string(what) + " \"" + name + "\""; }

// Closes the owner of a failed implementation (which deletes it), keeping the error words.
void close_owner(file_io_t* owner) {
  const error_saver_t keep;
  owner->close(true);
}

// Makes the missing directories above the file, 0700 when private, else 0755.
void make_path_to(const file_t& file, bool make_private) {
  // create_path_to_file returns nonzero on failure; its system error becomes the message.
  if (file::create_path_to_file(file, make_private ? 0700 : 0755) != 0)
    creat_io_error_exception::raise("unable to create path for file \"%s\" because of %s", file.full_path().c_str(),
                                    os::last_error_text().c_str());
}

// Logs the exception under the file-system subsystem; close paths use this in place of throwing.
void log_close_failure(const std::exception* e) { exceptions::impl::log(0, logging::SS_FILESYS, "%s", e); }

}  // namespace

file_io_impl_t::~file_io_impl_t() = default;

namespace file_io::local {

// The saver keeps the error being reported from being replaced by this close.
io_plain_t::~io_plain_t() {
  if (fd_ < 0) return;
  const error_saver_t keep;
  ::close(fd_);
}

void io_plain_t::flush() {
  if (fd_ < 0) BUG_exception::raise("unable to flush closed file \"%s\"", name_->c_str());
  // Descriptors of pipes and terminals cannot be flushed to a disk and need not be.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    // Records errno so last_error_text describes the fsync failure.
    os::fail();
    write_io_error_exception::raise("unable to write into plain file \"%s\" because of %s", name_->c_str(),
                                    os::last_error_text().c_str());
  }
}

void io_plain_t::write(const void* buffer, unsigned length) {
  if (fd_ < 0) BUG_exception::raise("unable to write into closed file \"%s\"", name_->c_str());
  if (fs::impl::write_all(fd_, static_cast<const char*>(buffer), length)) return;
  // Copied because close_owner deletes this implementation, after which name_ can no longer be
  // read.
  const std::string name = *name_;
  close_owner(owner_);
  write_io_error_exception::raise("unable to write into plain file \"%s\" because of %s", name.c_str(),
                                  os::last_error_text().c_str());
}

// With `count`, an end of file stores the bytes read and returns, and a system error closes the
// owner and stores ~0u. Without `count`, both close the owner and raise. For example, asking 100
// bytes of a 40-byte file gives got 40, then got 0, so *count becomes 40.
void io_plain_t::read(void* buffer, unsigned length, unsigned* count) {
  if (fd_ < 0) BUG_exception::raise("unable to read from closed plain file \"%s\"", name_->c_str());
  auto* out = static_cast<char*>(buffer);
  unsigned done = 0;
  while (done < length) {
    // Each call asks for at most 1 GiB; a partial read just advances `done` and loops.
    const ssize_t got = ::read(fd_, out + done, std::min(length - done, k_max_chunk));
    if (got > 0) {
      done += static_cast<unsigned>(got);
      continue;
    }
    // An interrupted call is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 && count) {
      *count = done;
      return;
    }
    // Recorded before closing, so the read's error survives into the message.
    if (got < 0) os::fail();
    const std::string name = *name_;
    close_owner(owner_);
    if (got == 0) eof_io_exception::raise("unexpected end of plain file \"%s\" during read", name.c_str());
    if (count) {
      *count = ~0u;
      return;
    }
    read_io_error_exception::raise("unable to read from plain file \"%s\" because of %s", name.c_str(),
                                   os::last_error_text().c_str());
  }
  if (count) *count = length;
}

unsigned io_plain_t::seek(unsigned offset, int origin) {
  if (fd_ < 0) BUG_exception::raise("unable to seek closed plain file \"%s\"", name_->c_str());
  // file::seek maps origins 0 to 2 to SEEK_SET, SEEK_CUR and SEEK_END and gives all ones on
  // failure; a position past 32 bits is cut to unsigned.
  const std::uint64_t at = file::seek(fd_, offset, origin);
  if (at == ~std::uint64_t(0))
    read_io_error_exception::raise("unable to seek plain file \"%s\" because of %s", name_->c_str(), os::last_error_text().c_str());
  return static_cast<unsigned>(at);
}

void io_plain_t::prealloc(unsigned size) {
  if (fd_ < 0) BUG_exception::raise("unable to prealloc closed plain file \"%s\"", name_->c_str());
  file::prealloc(fd_, size);
}

void io_plain_t::close(bool) {
  if (fd_ < 0) return;
  try {
    // fd_ is cleared before close, so a second call returns at once even if this one fails.
    if (::close(std::exchange(fd_, -1)) != 0) {
      os::fail();
      close_io_error_exception::raise("unable to close plain file \"%s\" because of %s", name_->c_str(),
                                      os::last_error_text().c_str());
    }
  } catch (const std::exception& e) {
    // close never throws; the failure only reaches the log.
    log_close_failure(&e);
  }
}

// Raises where close only logs, for writers that must know the close succeeded.
void io_plain_t::finish() {
  if (fd_ < 0) return;
  if (::close(std::exchange(fd_, -1)) != 0) {
    os::fail();
    write_io_error_exception::raise("unable to write into plain file \"%s\" because of %s", name_->c_str(),
                                    os::last_error_text().c_str());
  }
}

io_compr_t::~io_compr_t() {
  if (!gz_) return;
  const error_saver_t keep;
  // Under the saver so an error being reported is not replaced.
  gzclose(gz_);
}

void io_compr_t::raise(const std::string& text, int code) { describe(gz_, operation_, text, code).raise(); }

// Nothing is flushed to disk here; only the open state is checked.
void io_compr_t::flush() {
  if (!gz_) BUG_exception::raise("unable to flush closed file \"%s\"", name_->c_str());
}

void io_compr_t::write(const void* buffer, unsigned length) {
  if (!gz_) BUG_exception::raise("unable to write into closed compresed file \"%s\"", name_->c_str());
  auto* data = static_cast<const char*>(buffer);
  while (length) {
    // gzwrite gives the bytes taken, or 0 or less on failure; Z_ERRNO is replaced by zlib's state
    // in describe.
    const int taken = gzwrite(gz_, data, std::min(length, k_max_chunk));
    if (taken <= 0) raise(quoted("unable to write data into compresed file", *name_), Z_ERRNO);
    data += taken;
    length -= static_cast<unsigned>(taken);
  }
}

void io_compr_t::read(void* buffer, unsigned length, unsigned* count) {
  if (!gz_) BUG_exception::raise("unable to read from closed compresed file \"%s\"", name_->c_str());
  auto* out = static_cast<char*>(buffer);
  unsigned done = 0;
  while (done < length) {
    const unsigned ask = std::min(length - done, k_max_chunk);
    const int got = gzread(gz_, out + done, ask);
    int state = Z_OK;
    // A stream cut short reads like an end of file; only the reader's state tells them apart.
    if (got >= 0 && static_cast<unsigned>(got) < ask) gzerror(gz_, &state);
    if (got < 0 || state != Z_OK) {
      // Described before close_owner, because closing frees gz_ and its error text.
      const gz_failure_t failure =
          describe(gz_, operation_, quoted("unable to read data from compresed file", *name_), Z_ERRNO);
      close_owner(owner_);
      if (count) {
        *count = ~0u;
        return;
      }
      failure.raise();
    }
    // A zero read with no zlib error is a clean end of the data.
    if (got == 0) {
      if (count) {
        *count = done;
        return;
      }
      const std::string name = *name_;
      close_owner(owner_);
      eof_io_exception::raise("unexpected end of compresed file \"%s\" during read", name.c_str());
    }
    done += static_cast<unsigned>(got);
  }
  if (count) *count = length;
}

unsigned io_compr_t::seek(unsigned offset, int origin) {
  if (!gz_) BUG_exception::raise("unable to seek closed compresed file \"%s\"", name_->c_str());
  // gzseek does not take SEEK_END.
  if (origin == 2) BUG_exception::raise("unable to seek from SEEK_END on compresed file \"%s\"", name_->c_str());
  // The offset is reinterpreted as signed 32 bits, so 0xFFFFFFF6 with origin 1 moves back 10
  // bytes.
  const z_off_t at = gzseek(gz_, static_cast<z_off_t>(static_cast<std::int32_t>(offset)), origin);
  if (at == -1) raise(quoted("unable to seek in compresed file", *name_), Z_ERRNO);
  return static_cast<unsigned>(at);
}

// A gzip stream has no size to reserve; only the open state is checked.
void io_compr_t::prealloc(unsigned) {
  if (!gz_) BUG_exception::raise("unable to prealloc closed compresed file \"%s\"", name_->c_str());
}

void io_compr_t::close(bool) {
  try {
    finish();
  } catch (const std::exception& e) {
    log_close_failure(&e);
  }
}

void io_compr_t::finish() {
  if (!gz_) return;
  // gzclose writes the pending compressed data, so a write failure first shows up here.
  const int result = gzclose(std::exchange(gz_, nullptr));
  // The stream is gone: the text has no library message.
  if (result != Z_OK) describe(nullptr, operation_, quoted("unable to close compresed file", *name_), result).raise();
}

}  // namespace file_io::local

file_io_t::file_io_t(const file_t& file) : name_(file.full_path()) {}

// A null name gives an empty name.
file_io_t::file_io_t(const lstr_t& name) : name_(name.data ? std::string(name.data, name.length) : std::string()) {}

file_io_t::~file_io_t() {
  if (!impl_) return;
  // The implementation's close logs any failure, so the destructor does not throw.
  impl_->close(true);
  delete impl_;
}

file_io_t& file_io_t::operator=(file_io_t&& other) {
  if (this == &other) return *this;
  // The old file is closed before this handle takes the other's.
  if (impl_) close(true);
  name_ = other.name_;
  reading_ = other.reading_;
  impl_ = std::exchange(other.impl_, nullptr);
  // The moved implementation still points at the other object's name and owner; it must point at
  // this one, whose close it will now call.
  if (impl_) impl_->rebind(&name_, this);
  return *this;
}

void file_io_t::set_name(const lstr_t& name) {
  // Refused while open because the implementation reads name_ for its messages.
  if (impl_)
    BUG_exception::raise("unable to set name \"%.*s\" because of name set to \"%s\" already and file is opened",
                         static_cast<int>(name.length), name.data ? name.data : "", name_.c_str());
  name_.assign(name.data ? name.data : "", name.length);
}

// Takes ownership of `fd`: every failure path closes it, either directly or through gzclose.
void file_io_t::attach(int fd, bool compressed) {
  if (!compressed) {
    std::unique_ptr<file_io::local::io_plain_t> plain;
    try {
      plain = std::make_unique<file_io::local::io_plain_t>(&name_, fd, this);
    } catch (...) {
      ::close(fd);
      throw;
    }
    impl_ = plain.release();
    return;
  }
  // Writes use gzip level 9.
  gzFile gz = gzdopen(fd, reading_ ? "rb" : "wb9");
  if (!gz) {
    {
      const error_saver_t keep;
      ::close(fd);
    }
    // With a valid descriptor and mode only memory can be missing.
    describe(nullptr, reading_ ? "inflate" : "deflate", quoted("unable to open compresed file", name_), Z_MEM_ERROR)
        .raise();
  }
  try {
    // gzclose also closes the descriptor if the allocation throws.
    impl_ = new file_io::local::io_compr_t(&name_, gz, reading_, this);
  } catch (...) {
    gzclose(gz);
    throw;
  }
}

file_io_t& file_io_t::open(bool compressed) {
  if (impl_) BUG_exception::raise("file \"%s\" is opened already", name_.c_str());
  reading_ = true;
  int fd = -1;
  // Standard input stays open for the rest of the process: the handle reads a duplicate.
  const bool ok = name_ == "-" ? (fd = ::dup(0)) >= 0 || os::fail() : file::open(fd, name_.c_str(), file::OF_READONLY, 0);
  if (!ok) open_io_error_exception::raise("unable to open file \"%s\" because of %s", name_.c_str(), os::last_error_text().c_str());
  attach(fd, compressed);
  return *this;
}

file_io_t& file_io_t::create(bool compressed, int mode) {
  if (impl_) BUG_exception::raise("file \"%s\" is created already", name_.c_str());
  // Unlinking first means O_CREAT makes a new file, so `mode` applies and other hard links keep
  // the old content.
  if (name_ != "-") {
    ::unlink(os::os_path(name_.c_str()).c_str());
    // A failed unlink, such as a missing file, is ignored and its errno cleared.
    errno = 0;
  }
  reading_ = false;
  int fd = -1;
  // "-" writes to a duplicate of standard output.
  const bool ok = name_ == "-" ? (fd = ::dup(1)) >= 0 || os::fail()
                               : file::open(fd, name_.c_str(), file::OF_CREATE | file::OF_TRUNCATE | file::OF_WRITEONLY, mode);
  if (!ok) creat_io_error_exception::raise("unable to create file \"%s\" because of %s", name_.c_str(), os::last_error_text().c_str());
  attach(fd, compressed);
  return *this;
}

void file_io_t::read_data(void* buffer, unsigned length, unsigned* count) {
  if (!impl_) BUG_exception::raise("attempt to read from closed file \"%s\"", name_.c_str());
  if (!reading_) BUG_exception::raise("attempt to read from write only file \"%s\"", name_.c_str());
  impl_->read(buffer, length, count);
}

void file_io_t::write_data(const void* buffer, unsigned length) {
  if (!impl_) BUG_exception::raise("attempt to write to closed file \"%s\"", name_.c_str());
  if (reading_) BUG_exception::raise("attempt to write to read only file \"%s\"", name_.c_str());
  impl_->write(buffer, length);
}

void file_io_t::flush_data() {
  if (!impl_) BUG_exception::raise("attempt to flush to closed file \"%s\"", name_.c_str());
  if (reading_) BUG_exception::raise("attempt to flush to read only file \"%s\"", name_.c_str());
  impl_->flush();
}

// Works on both reading and writing handles, unlike the *_data checks.
unsigned file_io_t::seek(unsigned offset, int origin) {
  if (!impl_) BUG_exception::raise("unable to seek file \"%s\" because of it is closed already", name_.c_str());
  return impl_->seek(offset, origin);
}

void file_io_t::prealloc(unsigned size) {
  if (!impl_) BUG_exception::raise("unable to prealloc file \"%s\" because of it is closed already", name_.c_str());
  impl_->prealloc(size);
}

void file_io_t::close(bool) {
  if (!impl_) BUG_exception::raise("unable to close file \"%s\" because of it is closed already", name_.c_str());
  // impl_ is cleared first; the unique_ptr deletes the implementation when close returns.
  const std::unique_ptr<file_io_impl_t> impl(std::exchange(impl_, nullptr));
  impl->close(true);
}

void file_io_t::save(const char* path, const lstr_t& data, int flags) {
  const bool make_private = (flags & SAVE_PRIVATE) != 0;
  const bool make_path = (flags & SAVE_MAKE_PATH) != 0;
  if (!(flags & SAVE_COMPRESSED)) {
    // The plain writer makes missing directories with the default mode: a private file's are
    // made here first, owner-only.
    if (make_path && make_private) make_path_to(file_t{lstr_t(path)}, true);
    lstr2file(lstr_t(path), data, (make_path ? L2F_MAKE_PATH : 0) | (make_private ? L2F_PRIVATE : 0));
    return;
  }
  const file_t file{lstr_t(path)};
  const std::string& target = file.full_path();
  if (make_path) make_path_to(file, make_private);
  fs::impl::temp_file_t temp(target, make_private ? 0600 : 0644);
  // The stream closes its own duplicate while temp keeps its descriptor for sync and commit.
  const int fd = temp.fd() < 0 ? -1 : ::dup(temp.fd());
  if (fd < 0) {
    os::fail();
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", target.c_str(), os::last_error_text().c_str());
  }
  {
    // Named by the target, so messages show the final name instead of the temporary one.
    file_io_t out{lstr_t(target)};
    fs::impl::file_io_access::attach_writer(out, fd, true);
    out.write_data(data.data, data.length);
    // finish, not close, so a failure of gzclose's final write raises here.
    fs::impl::file_io_access::finish(out);
  }
  // On disk before the rename: a crash must not leave a partial file under the target's name.
  if (!temp.sync() || !temp.close())
    write_io_error_exception::raise("unable to write data into compresed file \"%s\" because of %s", target.c_str(),
                                    os::last_error_text().c_str());
  if (!temp.commit(target, true))
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", target.c_str(), os::last_error_text().c_str());
}

void file_io_t::restore(const char* path, std::string& output, bool compressed) {
  if (!compressed) {
    read_file(str_memreader_t(output), path, 0, read_whole_file);
    return;
  }
  // A failed read leaves the output as it was.
  const std::size_t had = output.size();
  try {
    // A null path is read as an empty name.
    fs::impl::for_all_compressed(path ? path : "", [&](const char* block, unsigned size) { output.append(block, size); });
  } catch (...) {
    output.resize(had);
    throw;
  }
}

namespace fs::impl {

void file_io_access::attach_writer(file_io_t& stream, int fd, bool compressed) {
  // Set before attach, which picks the gzip mode from reading_.
  stream.reading_ = false;
  stream.attach(fd, compressed);
}

void file_io_access::finish(file_io_t& stream) {
  if (!stream.impl_) return;
  const std::unique_ptr<file_io_impl_t> impl(std::exchange(stream.impl_, nullptr));
  impl->finish();
}

void for_all_compressed(const std::string& path, const std::function<void(const char*, unsigned)>& fn) {
  file_io_t source{lstr_t(path)};
  source.open(true);
  const std::unique_ptr<char[]> buffer(new char[k_block]);
  // The reader fills every block but the last; a damaged or cut stream shows as a read error.
  for (;;) {
    unsigned got = 0;
    // read_data stores ~0u on a read failure, the bytes read at end of data, else the full block.
    source.read_data(buffer.get(), k_block, &got);
    if (got == ~0u) io_error_exception::raise("unable to read data from file \"%s\"", path.c_str());
    if (got == 0) break;
    fn(buffer.get(), got);
    if (got < k_block) break;
  }
  source.close(true);
}

}  // namespace fs::impl
}  // namespace runtime

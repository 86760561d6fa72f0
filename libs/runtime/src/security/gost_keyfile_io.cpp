/*
 * Reads and writes whole key files and signed files through POSIX descriptors, raising
 * io_error_exception kinds on failure. restore hands the descriptor to zlib, which also passes
 * plain data through, and caps what it keeps. read_plain sizes its buffer from fstat and needs
 * every byte. save writes a temporary file beside the target and commits it by name only after the
 * data and the close succeeded. append writes to an existing file. open_failed and last_error turn
 * errno into the raised message.
 */
#include "security/gost_keyfile_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"

namespace runtime::security::gost::keyfile_io {

namespace {

using namespace exceptions_namespace;

// The text of the error that the failed call left in errno.
std::string last_error() {
  fs::os::fail();
  error_saver_t saver;
  return get_last_error(saver);
}

// Closes a descriptor on every way out.
struct fd_t {
  // The descriptor, or a negative value when there is none to close; append sets -1 to take the
  // close over itself.
  int fd;
  ~fd_t() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void open_failed(const std::string& path) {
  // errno is taken before last_error runs, since the calls made there may change it; only ENOENT
  // raises noent_exception, so a missing file can be told apart.
  const int err = errno;
  const std::string reason = last_error();
  if (err == ENOENT) noent_exception::raise("unable to open file \"%s\" because of %s", path.c_str(), reason.c_str());
  io_error_exception::raise("unable to open file \"%s\" because of %s", path.c_str(), reason.c_str());
}

}  // namespace

std::string restore(lstr_t path, std::size_t limit) {
  const std::string name = fs::os::os_path(path.to_string().c_str());
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) open_failed(name);
  // From here gzdopen owns fd and gzclose closes it; only when gzdopen fails is it closed by hand.
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    io_error_exception::raise("unable to read data from file \"%s\"", name.c_str());
  }
  std::string out;
  char block[4096];
  int got;
  while (out.size() <= limit && (got = gzread(gz, block, sizeof block)) > 0) out.append(block, static_cast<std::size_t>(got));
  const bool failed = out.size() <= limit && got < 0;
  gzclose(gz);
  if (failed) io_error_exception::raise("unable to read data from file \"%s\"", name.c_str());
  return out;
}

std::string read_plain(lstr_t path) {
  const std::string name = fs::os::os_path(path.to_string().c_str());
  fd_t file{::open(name.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) open_failed(name);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    io_error_exception::raise("unable to get information about file \"%s\" because of %s", name.c_str(),
                              last_error().c_str());
  if (static_cast<std::uint64_t>(st.st_size) >= (std::uint64_t(1) << 32))
    io_error_exception::raise("file \"%s\" is too big to read", name.c_str());
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file.fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      io_error_exception::raise("unable to read file \"%s\" because of %s", name.c_str(), last_error().c_str());
    // A file that ends before the size fstat gave is an error, not a shorter result.
    if (n == 0) invalid_io_range_exception::raise("short data has been readed from file \"%s\"", name.c_str());
    done += static_cast<std::size_t>(n);
  }
  return out;
}

void save(lstr_t path, lstr_t data, bool private_file, bool compress) {
  const std::string name = fs::os::os_path(path.to_string().c_str());
  if (file::create_path_to_file(lstr_t(name), private_file ? 0700 : 0755) != 0)
    creat_io_error_exception::raise("unable to create path for file \"%s\" because of %s", name.c_str(),
                                    last_error().c_str());
  fs::impl::temp_file_t temp(name, private_file ? 0600 : 0644);
  if (temp.fd() < 0)
    creat_io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), last_error().c_str());
  bool written;
  if (compress) {
    gzFile gz = gzdopen(temp.fd(), "wb9");
    // gzclose closes the descriptor given to gzdopen, so temp is told to forget it only once
    // gzdopen has taken it.
    if (gz != nullptr) temp.forget_fd();
    written = gz != nullptr;
    for (std::uint32_t done = 0; written && done < data.length;) {
      // gzwrite takes an unsigned count and returns an int, so data goes in pieces of at most 2^30
      // bytes.
      const std::uint32_t piece = data.length - done < (1u << 30) ? data.length - done : (1u << 30);
      written = gzwrite(gz, data.data + done, piece) == static_cast<int>(piece);
      done += piece;
    }
    if (gz != nullptr && gzclose(gz) != Z_OK) written = false;
  } else {
    written = fs::impl::write_all(temp.fd(), data.data, data.length) && temp.close();
  }
  if (!written)
    write_io_error_exception::raise("unable to write into file \"%s\" because of %s", name.c_str(),
                                    last_error().c_str());
  // The target is replaced only here, after the data was written and closed.
  if (!temp.commit(name, true))
    write_io_error_exception::raise("unable to replace file \"%s\" because of %s", name.c_str(), last_error().c_str());
}

void append(lstr_t path, lstr_t data) {
  const std::string name = fs::os::os_path(path.to_string().c_str());
  fd_t file{::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  if (file.fd < 0) open_failed(name);
  if (!fs::impl::write_all(file.fd, data.data, data.length))
    io_error_exception::raise("unable to write into file \"%s\" because of %s", name.c_str(), last_error().c_str());
  const int fd = file.fd;
  // The guard gives up the descriptor before the close, so a failed close is reported and never
  // tried twice.
  file.fd = -1;
  if (::close(fd) != 0)
    io_error_exception::raise("unable to write into file \"%s\" because of %s", name.c_str(), last_error().c_str());
}

}  // namespace runtime::security::gost::keyfile_io

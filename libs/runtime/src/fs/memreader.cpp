/*
 * Reads a file, or a range of it, into a growable sink, and writes files by building a temporary
 * file beside the target and renaming it into place. read_file wraps read_range and turns
 * allocation and standard errors into io_error_exception. read_range asks the sink for room with
 * extend, and a room_guard retracts that room unless every byte arrived. lstr2file and pieces2file
 * only supply the writer to replace_file. replace_file checks the old file, creates the temporary,
 * copies the old content when appending, writes, syncs, closes, commits and may sync the
 * directory, throwing with the errors of the step that failed.
 */
#include "runtime/fs/memreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"

namespace runtime {

if_memreader_t::~if_memreader_t() = default;

// The base holds no storage, so calling extend on it raises the pure virtual call exception. Sinks
// that hold data provide room by overriding it.
char* if_memreader_t::extend(unsigned) const {
  pure::virtual_call::exception("char* runtime::if_memreader_t::extend(unsigned) const");
}

// Retracting does nothing in the base, so handing room back is optional for a sink.
void if_memreader_t::retract(unsigned) const {}

// The new room follows the old content, so each read appends. The pointer holds only until the
// string next changes size.
char* str_memreader_t::extend(unsigned n) const {
  const std::size_t had = target_->size();
  target_->resize(had + n);
  return target_->data() + had;
}

// The amount is clamped at the current size, e.g. retracting 10 from a 4-byte string leaves it
// empty rather than wrapping.
void str_memreader_t::retract(unsigned n) const { target_->resize(target_->size() - std::min<std::size_t>(n, target_->size())); }

namespace {

using namespace exceptions_namespace;
namespace os = fs::os;

// Each pread and copy_file_range call is capped at 1 GiB, so larger counts take several calls.
constexpr std::size_t k_max_io = std::size_t(1) << 30;

// A missing file and a missing directory on the way to it both give ENOENT; the second is
// told apart as a missing path, the way the callers' messages name it.
bool directory_exists_for(const std::string& path) {
  // A path without a slash lies in the current directory, which is taken to exist. For "/x" the
  // directory checked is "/", and for "a/b/c" it is "a/b".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  struct ::stat st;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // When the directory is missing, both error words are rewritten to path not found, so the texts
  // built afterwards name a missing path.
  errno = ENOENT;
  win32::set_last_error(win32::ERROR_PATH_NOT_FOUND_CODE);
  return false;
}

// Hands the sink's new room back unless the read completed.
struct room_guard {
  const if_memreader_t& sink;
  unsigned size;
  bool kept = false;
  // A retract failure is swallowed because this destructor can run while a read exception
  // propagates. Size 0 means no room was taken.
  ~room_guard() {
    if (kept || size == 0) return;
    try {
      sink.retract(size);
    } catch (...) {
    }
  }
};

void read_range(const if_memreader_t& sink, const std::string& name, std::uint32_t offset, std::uint32_t count) {
  // Backslashes become slashes only in the text given to the system, and messages keep the
  // caller's name.
  const std::string path = os::os_path(name.c_str());
  // Non-blocking only for the open itself, so that a FIFO cannot hold the caller there.
  const os::fd_guard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    os::fail();
    // ENOENT with the parent directory present means a missing file and raises noent_exception.
    // Otherwise directory_exists_for has rewritten the errors and io_error_exception reports a
    // missing path.
    if (errno == ENOENT && directory_exists_for(path))
      noent_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  }
  struct ::stat st;
  if (::fstat(file.fd, &st) != 0) {
    os::fail();
    io_error_exception::raise("unable to get information about file \"%s\" because of %s", name.c_str(),
                              os::win_error_text().c_str());
  }
  // A directory can be opened for reading, so it is refused here with EISDIR.
  if (S_ISDIR(st.st_mode)) {
    os::fail(EISDIR);
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  }
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

  const auto size = static_cast<std::uint64_t>(st.st_size);
  // read_whole_file asks for the whole file. Sizes of 4 GiB and above do not fit the 32-bit count
  // and are refused.
  if (count == read_whole_file) {
    if (size >> 32) io_error_exception::raise("file \"%s\" is too big to read", name.c_str());
    count = static_cast<std::uint32_t>(size);
  }
  // Offset 0 is always accepted, so an empty file can be read whole. With size 10, offset 10 fails
  // here.
  if (offset != 0 && offset >= size) invalid_io_range_exception::raise("read start point is out of file \"%s\"", name.c_str());
  // The sum is taken in 64 bits so it cannot wrap. E.g. size 10, offset 4, count 7 fails since 11
  // > 10.
  if (std::uint64_t(offset) + count > size)
    invalid_io_range_exception::raise("unable to read after end of file \"%s\"", name.c_str());
  // Nothing is asked of the sink for an empty read.
  if (count == 0) return;

  // The guard is built right after extend, so any throw below gives the room back.
  char* room = sink.extend(count);
  room_guard guard{sink, count};
  std::uint32_t done = 0;
  while (done < count) {
    // pread reads at an explicit position and leaves the descriptor's offset alone. Each pass
    // continues at offset plus the bytes done.
    const ssize_t got = ::pread(file.fd, room + done, std::min<std::size_t>(count - done, k_max_io), off_t(offset) + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      os::fail();
      io_error_exception::raise("unable to read file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
    }
    // End of file before count bytes means the file shrank after fstat. The range error is raised
    // and the guard retracts the room.
    if (got == 0) invalid_io_range_exception::raise("short data has been readed from file \"%s\"", name.c_str());
    done += static_cast<std::uint32_t>(got);
  }
  // Only a complete read keeps the room.
  guard.kept = true;
}

// Puts the content of the existing file in front of the new data.
bool copy_old_content(const std::string& from, int to) {
  // With null offsets, copy_file_range uses and advances both descriptors' positions, so the new
  // data written next follows the old bytes.
  const os::fd_guard file{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return os::fail();
  for (;;) {
    const ssize_t n = ::copy_file_range(file.fd, nullptr, to, nullptr, k_max_io, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only errors meaning these files cannot be copied between by the kernel fall back to read and
    // write. Any other error fails.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return os::fail();
    break;  // the file systems cannot copy between themselves: move the bytes here
  }
  // The fallback continues from the positions copy_file_range left in both descriptors.
  const std::unique_ptr<char[]> block(new char[65536]);
  for (;;) {
    const ssize_t n = ::read(file.fd, block.get(), 65536);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::fail();
    }
    if (!fs::impl::write_all(to, block.get(), static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

// A null path is read as an empty name. Runtime exceptions pass through unchanged, while bad_alloc
// and other standard exceptions become io_error_exception with an open-file message.
void read_file(const if_memreader_t& sink, const char* path, std::uint32_t offset, std::uint32_t count) {
  const std::string name = path ? path : "";
  try {
    read_range(sink, name, offset, count);
  } catch (const exceptions::impl::exception::shell&) {
    throw;
  } catch (const std::bad_alloc&) {
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(),
                              "no enough memory to store entire file");
  } catch (const std::exception& e) {
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), e.what());
  }
}

namespace fs::impl {

void replace_file(const lstr_t& path, int flags, const std::function<bool(int fd)>& write) {
  // name keeps the caller's text for messages, and target is the system form used in every call.
  const std::string name(path.data ? path.data : "", path.length);
  const std::string target = os::os_path(name.c_str());
  const bool make_private = (flags & L2F_PRIVATE) != 0;

  struct ::stat old;
  // lstat means a link at the target is not taken as a regular file. It is then neither checked
  // for write access nor used for permissions or appending, and the rename replaces the link
  // itself.
  const bool replaces_file = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // A file that could not be opened for writing is not replaced either.
  if (replaces_file && ::access(target.c_str(), W_OK) != 0) {
    os::fail();
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  }

  // Private files are created with 0600 and others with 0666, each reduced by the umask.
  auto temp = std::make_unique<fs::impl::temp_file_t>(target, make_private ? 0600 : 0666);
  // Only a missing or non-directory path component, and only with L2F_MAKE_PATH, leads to creating
  // the path. The temporary file is then tried once more.
  if (temp->fd() < 0 && (errno == ENOENT || errno == ENOTDIR) && (flags & L2F_MAKE_PATH)) {
    try {
      create_path_to_file(lstr_t(name));
    } catch (const dir_create_exception::shell& e) {
      // The directory error's message becomes the reason, and an empty message is replaced by a
      // fixed text.
      const std::string& text = e.get_sh().ptr->message();
      io_error_exception::raise_because(e, "unable to open file \"%s\" because of %s", name.c_str(),
                                        text.empty() ? "Unknown error while create directory" : text.c_str());
    }
    temp = std::make_unique<fs::impl::temp_file_t>(target, make_private ? 0600 : 0666);
  }
  if (temp->fd() < 0) {
    // Called for its effect on the error words, which it rewrites to path not found when the
    // directory is missing.
    if (errno == ENOENT) directory_exists_for(target);
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  }
  // A replaced file passes its permission bits on to the new one unless the new file is private.
  if (replaces_file && !make_private && ::fchmod(temp->fd(), old.st_mode & 0777) != 0) {
    os::fail();
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  }
  // Appending copies the old content into the temporary file first, so the old file stays
  // untouched until the rename.
  if ((flags & L2F_APPEND) && replaces_file && !copy_old_content(target, temp->fd()))
    io_error_exception::raise("unable to set position of file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  if (!write(temp->fd()))
    io_error_exception::raise("unable to write into file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  // On disk before the rename: a crash must not leave an empty or partial file under the
  // target's name. A transient file is not worth the wait: no later run reads it as it is.
  if (!(flags & L2F_TRANSIENT) && !temp->sync())
    io_error_exception::raise("unable to synchronize file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  // A failed close is reported as a write failure.
  if (!temp->close())
    io_error_exception::raise("unable to write into file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  // The rename replaces the target in one step. Before it, any throw leaves the temporary file to
  // its destructor, which removes it.
  if (!temp->commit(target, true))
    io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
  // With L2F_FLUSH the directory is synced too, so the rename itself survives a crash.
  if ((flags & L2F_FLUSH) && !fs::impl::sync_directory_of(target))
    io_error_exception::raise("unable to synchronize file \"%s\" because of %s", name.c_str(), os::win_error_text().c_str());
}

}  // namespace fs::impl

void lstr2file(const lstr_t& path, const lstr_t& data, int flags) {
  fs::impl::replace_file(path, flags, [&](int fd) { return fs::impl::write_all(fd, data.data, data.length); });
}

void pieces2file(const lstr_t& path, const std::function<lstr_t()>& next, int flags) {
  fs::impl::replace_file(path, flags, [&](int fd) {
    // A piece of length 0 ends the input, so next is called until it returns an empty piece.
    for (lstr_t piece = next(); piece.length != 0; piece = next()) {
      if (!fs::impl::write_all(fd, piece.data, piece.length)) return false;
    }
    return true;
  });
}

}  // namespace runtime

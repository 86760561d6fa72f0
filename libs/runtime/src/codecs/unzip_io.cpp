/*
 * Supplies minizip's file callbacks. open_file makes one archive_t per open, and the read, tell,
 * seek, close and error callbacks reach it through minizip's stream pointer. A seek only sets
 * `position`. A read copies from whichever of two 64 KiB windows holds that position, refills one
 * through fill, or reads straight into the caller's buffer when at least a window's worth is still
 * wanted. Each archive_t owns its descriptor and window buffers until close_file deletes it.
 */
#include "codecs/unzip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace runtime::codecs {
namespace {

constexpr std::size_t k_window = 64 * 1024;

struct window_t {
  std::unique_ptr<char[]> bytes;  // allocated by the first fill
  std::uint64_t offset = 0;
  std::size_t length = 0;  // 0: holds nothing
  std::uint64_t used = 0;  // the number of the read that last took bytes from it

  // Half-open range [offset, offset + length); a window of length 0 holds no position.
  bool holds(std::uint64_t at) const noexcept { return at >= offset && at - offset < length; }
  // A read at `at` goes on where the last fill of this window ended.
  bool continued_by(std::uint64_t at) const noexcept {
    // Example: with offset 0 and length 65536, reads at 65536 up to 131071 continue it, and one at
    // 131072 does not.
    return length != 0 && at >= offset + length && at - (offset + length) < k_window;
  }
};

struct archive_t {
  int fd = -1;
  std::uint64_t position = 0;
  std::uint64_t reads = 0;
  int error = 0;  // errno of the last failed read or seek, 0 when none failed
  window_t windows[2];

  // Positioned reads until `size` bytes are in or the file ends; -1 on an error.
  std::int64_t read_at(char* out, std::size_t size, std::uint64_t at) {
    std::size_t done = 0;
    while (done < size) {
      // pread leaves the descriptor's file offset alone, so `position` is the only read position
      // there is.
      const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(at + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return -1;
      }
      // End of file: the count read so far is returned, which may be short or 0.
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
  }

  // A window filled from `at` on; null at the end of the file or on an error.
  window_t* fill(std::uint64_t at) {
    window_t* chosen = nullptr;
    for (window_t& w : windows) {
      // When both windows qualify, the later one is taken.
      if (w.continued_by(at)) chosen = &w;
    }
    if (chosen == nullptr) {
      // Least recently used: a window never read from keeps `used` at 0 and is refilled first.
      chosen = &*std::min_element(std::begin(windows), std::end(windows),
                                  [](const window_t& a, const window_t& b) { return a.used < b.used; });
    }
    if (!chosen->bytes) chosen->bytes.reset(new (std::nothrow) char[k_window]);
    // Emptied before reading, so a failed fill leaves no stale bytes labelled with the old offset.
    chosen->length = 0;
    if (!chosen->bytes) {
      error = ENOMEM;
      return nullptr;
    }
    const std::int64_t got = read_at(chosen->bytes.get(), k_window, at);
    // At end of file (got 0), null comes back without `error` being set; on a read error read_at
    // has already set it.
    if (got <= 0) return nullptr;
    chosen->offset = at;
    chosen->length = static_cast<std::size_t>(got);
    return chosen;
  }

  uLong read(char* out, uLong size) {
    uLong done = 0;
    while (done < size) {
      window_t* window = nullptr;
      for (window_t& w : windows) {
        if (w.holds(position)) window = &w;
      }
      if (window == nullptr) {
        // Example: a read of 100000 bytes that no window holds goes straight into `out`, and the
        // loop ends after that single pass, short or not.
        if (size - done >= k_window) {
          const std::int64_t got = read_at(out + done, size - done, position);
          if (got > 0) {
            position += static_cast<std::uint64_t>(got);
            done += static_cast<uLong>(got);
          }
          break;
        }
        window = fill(position);
        if (window == nullptr) break;
      }
      // Fits size_t, since `position` lies inside the window.
      const std::size_t at = static_cast<std::size_t>(position - window->offset);
      const std::size_t take = std::min<std::size_t>(window->length - at, size - done);
      std::memcpy(out + done, window->bytes.get() + at, take);
      // Each copy takes the next `reads` number, which is what fill's least-recently-used choice
      // compares.
      window->used = ++reads;
      position += take;
      done += static_cast<uLong>(take);
    }
    return done;
  }
};

voidpf ZCALLBACK open_file(voidpf, const void* filename, int mode) {
  // Only plain read mode is accepted.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ || filename == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  auto* archive = new (std::nothrow) archive_t;
  if (archive == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  archive->fd = fd;
  return archive;
}

uLong ZCALLBACK read_file(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<archive_t*>(stream)->read(static_cast<char*>(buf), size);
}

// Writing always fails: 0 bytes and EBADF.
uLong ZCALLBACK write_file(voidpf, voidpf, const void*, uLong) {
  errno = EBADF;
  return 0;
}

ZPOS64_T ZCALLBACK tell_file(voidpf, voidpf stream) { return static_cast<archive_t*>(stream)->position; }

long ZCALLBACK seek_file(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  archive_t& archive = *static_cast<archive_t*>(stream);
  switch (origin) {
    // These origins never fail. A position past the end of the file makes the next read return 0.
    case ZLIB_FILEFUNC_SEEK_SET: archive.position = offset; return 0;
    case ZLIB_FILEFUNC_SEEK_CUR: archive.position += offset; return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st {};
      if (::fstat(archive.fd, &st) != 0) {
        archive.error = errno;
        return -1;
      }
      // The end-relative position is the file size from fstat plus `offset`.
      archive.position = static_cast<std::uint64_t>(st.st_size) + offset;
      return 0;
    }
    // An unknown origin fails without setting `error`.
    default: return -1;
  }
}

int ZCALLBACK close_file(voidpf, voidpf stream) {
  auto* archive = static_cast<archive_t*>(stream);
  // The archive is deleted whatever close returns, and that result goes back to minizip.
  const int rc = ::close(archive->fd);
  delete archive;
  return rc;
}

int ZCALLBACK error_file(voidpf, voidpf stream) { return static_cast<archive_t*>(stream)->error; }

}  // namespace

zlib_filefunc64_def windowed_file_functions() noexcept {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = open_file;
  functions.zread_file = read_file;
  functions.zwrite_file = write_file;
  functions.ztell64_file = tell_file;
  functions.zseek64_file = seek_file;
  functions.zclose_file = close_file;
  functions.zerror_file = error_file;
  // No context pointer is needed, since every callback ignores its first argument.
  functions.opaque = nullptr;
  return functions;
}

}  // namespace runtime::codecs

/*
 * Deletes a directory tree bottom-up. remove_tree opens the top directory without following links
 * and hands its descriptor to remove_below. remove_below reads all names of one level first, then
 * recurses into subdirectories through descriptors relative to their parent, and unlinks each
 * entry. An entry that disappears meanwhile (ENOENT) counts as removed. Every other failure raises
 * remove_io_error_exception through the two raisers.
 */
#include "fs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "fs/sys.h"
#include "runtime/exceptions/kinds.h"

namespace runtime::fs::impl {
namespace {

using exceptions_namespace::remove_io_error_exception;

// Called right after the failing call, while errno still holds its code; remove_below restores
// errno after close() for this reason.
[[noreturn]] void raise_unreadable(const std::string& dir) {
  os::fail();
  const error_saver_t saver;
  remove_io_error_exception::raise("unable to read directory \"%s\" because of %s", dir.c_str(),
                                   get_last_error(saver).c_str());
}

[[noreturn]] void raise_unremovable(bool is_dir, const std::string& path) {
  os::fail();
  const error_saver_t saver;
  remove_io_error_exception::raise("unable to remove %s \"%s\" because of %s", is_dir ? "directory" : "file",
                                   path.c_str(), get_last_error(saver).c_str());
}

struct entry_t {
  std::string name;
  bool is_dir;
};

// Empties the directory open on `fd` (taken over), whose path is `path`.
void remove_below(int fd, const std::string& path) {
  // If fdopendir fails, the descriptor is still open and must be closed here, with errno saved
  // around close() so the message reports the fdopendir failure.
  DIR* raw = ::fdopendir(fd);
  if (!raw) {
    const int err = errno;
    ::close(fd);
    errno = err;
    raise_unreadable(path);
  }
  // closedir also closes `fd`, so one descriptor stays open per level of recursion until that
  // level returns.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);
  const int dir_fd = ::dirfd(raw);

  // Names first: removing entries while the listing runs may make it skip some.
  std::vector<entry_t> entries;
  // errno is cleared before each readdir so a null result at the end of the listing can be told
  // apart from a read error.
  errno = 0;
  while (const dirent* e = ::readdir(raw)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // For an unknown type, fstatat does not follow links, so a link to a directory counts as a
    // non-directory and is unlinked as a link.
    if (e->d_type == DT_UNKNOWN) {
      struct ::stat st;
      is_dir = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({name, is_dir});
    errno = 0;
  }
  if (errno) raise_unreadable(path);

  for (const entry_t& entry : entries) {
    const std::string child = path + "/" + entry.name;
    if (entry.is_dir) {
      // O_NOFOLLOW and O_DIRECTORY make a directory swapped for a link fail with ELOOP and one
      // swapped for a file fail with ENOTDIR; both fall through to the plain unlinkat below.
      const int child_fd = ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd >= 0) {
        remove_below(child_fd, child);
        // The child is emptied first, then removed with AT_REMOVEDIR; an ENOENT here means it was
        // already removed.
        if (::unlinkat(dir_fd, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          raise_unremovable(true, child);
        continue;
      }
      if (errno == ENOENT) continue;
      // Replaced by a link or a file since it was listed: removed below as what it is now.
      if (errno != ENOTDIR && errno != ELOOP) raise_unreadable(child);
    }
    if (::unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) raise_unremovable(false, child);
  }
}

}  // namespace

void remove_tree(const std::string& dir) {
  // A missing top directory returns quietly. A top directory that is itself a link fails this open
  // with ELOOP and is raised as unreadable.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    raise_unreadable(dir);
  }
  remove_below(fd, dir);
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) raise_unremovable(true, dir);
}

}  // namespace runtime::fs::impl

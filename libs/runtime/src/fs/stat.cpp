/*
 * Wraps stat, lstat and fstat, copying the system's record into stat_t through a single fill step.
 * A failure sets both error words and returns false.
 */
#include "runtime/fs/stat.h"

#include <sys/stat.h>

#include "fs/sys.h"

namespace runtime::fs {
namespace {

// Unlike a listing's record, this keeps the full mode, the link count, owners and rdev.
// Nanoseconds are kept only for the modification and change times.
void fill(const struct ::stat& st, stat_t& out) noexcept {
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.mode = st.st_mode;
  out.nlink = st.st_nlink;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.rdev = st.st_rdev;
  out.size = st.st_size;
  out.atime = st.st_atim.tv_sec;
  out.mtime = st.st_mtim.tv_sec;
  out.ctime = st.st_ctim.tv_sec;
  out.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  out.ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
}

}  // namespace

bool stat(const char* path, stat_t& out) noexcept {
  struct ::stat st;
  if (::stat(path, &st) != 0) return os::fail();
  fill(st, out);
  return true;
}

bool lstat(const char* path, stat_t& out) noexcept {
  struct ::stat st;
  if (::lstat(path, &st) != 0) return os::fail();
  fill(st, out);
  return true;
}

bool fstat(int fd, stat_t& out) noexcept {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return os::fail();
  fill(st, out);
  return true;
}

}  // namespace runtime::fs

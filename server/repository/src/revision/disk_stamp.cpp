/*
 * Takes a disk_stamp_t of a revision directory using lstat, which does not follow symbolic links:
 * the directory itself plus its two state listings.
 */
#include "revision/disk_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace server::repository {
namespace {

std::int64_t nanoseconds(const timespec& t) noexcept {
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fill(disk_stamp_t::node_t& node, const struct stat& st) noexcept {
  node.device = st.st_dev;
  node.inode = st.st_ino;
  node.size = st.st_size;
  node.mtime_ns = nanoseconds(st.st_mtim);
  node.ctime_ns = nanoseconds(st.st_ctim);
}

// False when the path cannot be read; a missing one keeps the record of a missing file.
bool read_node(const std::string& path, disk_stamp_t::node_t& node) {
  struct stat st {};
  // A missing listing still counts as read and keeps size -1; any other error makes the stamp
  // invalid.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  fill(node, st);
  return true;
}

}  // namespace

disk_stamp_t disk_stamp_t::of(const std::string& dir) {
  disk_stamp_t stamp;
  struct stat st {};
  // A path that cannot be stat-ed or is not a directory yields the default invalid stamp.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return stamp;
  fill(stamp.directory, st);
  stamp.valid = read_node(dir + "/.state-http", stamp.state_http) && read_node(dir + "/.state-kscp", stamp.state_kscp);
  return stamp;
}

}  // namespace server::repository

/*
 * Answers questions about filesystems. is_on_same_fs compares the device and mount id of two
 * paths, each found through statx on the path or on its nearest existing ancestor. fs_stat reports
 * free and total bytes from statvfs. Failures are reported through fs::os::fail.
 */
#include "runtime/fs/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <string>

#include "fs/sys.h"

namespace runtime {
namespace {

struct mount_id_t {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;  // 0 where the kernel does not tell mounts apart
  bool operator==(const mount_id_t&) const = default;
};

// The mount that holds the path, or that of its nearest existing parent.
bool mount_of(const char* path, mount_id_t& out) {
  std::string p = fs::os::os_path(path);
  if (p.empty()) return fs::os::fail(ENOENT);
  for (;;) {
    struct ::statx sx;
    // STATX_MNT_ID is only a request; the returned mask is checked below, and a mount id the
    // kernel did not fill stays 0.
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
      out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      out.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
      return true;
    }
    if (errno != ENOENT) return fs::os::fail();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      if (p == ".") return fs::os::fail();
      p = ".";
    } else if (slash == 0) {
      if (p == "/") return fs::os::fail();
      p = "/";
    } else {
      p.resize(slash);
    }
  }
}

}  // namespace

bool is_on_same_fs(const char* first, const char* second) {
  mount_id_t a, b;
  // Both fields must match; when both mount ids are 0, the device number alone decides.
  return mount_of(first, a) && mount_of(second, b) && a == b;
}

bool fs_stat(const char* directory, std::uint64_t* free_for_caller, std::uint64_t* reserved, std::uint64_t* total,
             std::uint64_t* reserved_total) {
  struct ::statvfs vfs;
  if (::statvfs(fs::os::os_path(directory).c_str(), &vfs) != 0) return fs::os::fail();
  // Counts only blocks available to the caller. For example, f_bavail 1000 with f_frsize 4096
  // gives 4096000; both reserved outputs are always 0, and null pointers are skipped.
  if (free_for_caller) *free_for_caller = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
  if (reserved) *reserved = 0;
  if (total) *total = std::uint64_t(vfs.f_blocks) * vfs.f_frsize;
  if (reserved_total) *reserved_total = 0;
  return true;
}

}  // namespace runtime

/*
 * Tests of is_on_same_fs, which compares the file systems of two paths and judges a path that is
 * not there by a directory above it, and of fs_stat, which reports volume sizes in bytes.
 */
#include "runtime/fs/volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>

#include "fs/fixture.h"

namespace {

class Volume : public kst_test::scratch {};

TEST_F(Volume, SameFileSystem) {
  put(at("a"), "");
  EXPECT_TRUE(runtime::is_on_same_fs(at("a").c_str(), dir_.c_str()));
  // A target that does not exist yet is judged by the directory it would go to.
  EXPECT_TRUE(runtime::is_on_same_fs(at("a").c_str(), at("new/sub/file").c_str()));
  EXPECT_TRUE(runtime::is_on_same_fs("relative-name-that-is-not-there", "."));
  // /proc is a file system of its own wherever the tests run.
  EXPECT_FALSE(runtime::is_on_same_fs(at("a").c_str(), "/proc/self"));
  // An empty path gives false.
  EXPECT_FALSE(runtime::is_on_same_fs("", dir_.c_str()));

  struct stat tmp, shm;
  const std::string other = make_dir("/dev/shm");
  // The cross-device check runs only when /dev/shm gives a directory on another device.
  if (!other.empty() && stat(dir_.c_str(), &tmp) == 0 && stat(other.c_str(), &shm) == 0 && tmp.st_dev != shm.st_dev) {
    EXPECT_FALSE(runtime::is_on_same_fs(at("a").c_str(), (other + "/x").c_str()));
  }
  drop(other);
}

TEST_F(Volume, FreeSpace) {
  // Every output pointer may be null. Total equals f_blocks times f_frsize, and both reserved
  // values come out 0.
  EXPECT_TRUE(runtime::fs_stat(dir_.c_str(), nullptr, nullptr, nullptr, nullptr));
  std::uint64_t avail = 1, reserved = 1, total = 1, reserved_total = 1;
  ASSERT_TRUE(runtime::fs_stat(dir_.c_str(), &avail, &reserved, &total, &reserved_total));
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir_.c_str(), &vfs), 0);
  EXPECT_EQ(total, std::uint64_t(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_GT(avail, 0u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(reserved_total, 0u);

  std::uint64_t untouched = 7;
  // A failed call leaves the outputs as they were.
  EXPECT_FALSE(runtime::fs_stat(at("missing").c_str(), &untouched, nullptr, nullptr, nullptr));
  EXPECT_EQ(untouched, 7u);
}

}  // namespace

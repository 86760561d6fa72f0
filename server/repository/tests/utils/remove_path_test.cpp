/*
 * Tests remove_path and scoped_remove_path_t in temporary directories. A missing path is no error
 * and a file is removed at once. A directory tree is first renamed to the first free "<name>.<n>"
 * and then removed; when full.0 to full.63 are all taken, it throws io_error_exception and leaves
 * the tree where it was. Links are removed, never followed, so the outside tree survives. A guard
 * removes its path when its scope ends unless armed was cleared.
 */
#include "server/repository/utils/remove_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "temp_dir.h"

namespace server::repository::utils {
namespace {

// Something is there, a dangling link too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void make_tree(const std::string& root) {
  runtime::file::create_path(root + "/sub", 0755);
  kst_testing::write_file(root + "/sub/f", "f");
  kst_testing::write_file(root + "/g", "g");
}

TEST(RemovePath, FilesTreesAndTemporaryNames) {
  kst_testing::temp_dir_t dir;
  remove_path(dir / "nothing");  // nothing there: no error

  kst_testing::write_file(dir / "file", "x");
  remove_path(dir / "file");
  EXPECT_FALSE(exists(dir / "file"));

  // The tree moves to the first free temporary name before it goes.
  make_tree(dir / "rev");
  runtime::file::create_path(dir / "rev.0", 0755);
  // rev.0 (a directory) and rev.1 (a file) are both taken, so the tree must go by way of rev.2,
  // which the later check shows is gone too.
  kst_testing::write_file(dir / "rev.1", "taken");
  remove_path(dir / "rev");
  EXPECT_FALSE(exists(dir / "rev"));
  EXPECT_FALSE(exists(dir / "rev.2"));
  EXPECT_TRUE(exists(dir / "rev.0"));
  EXPECT_EQ(kst_testing::read_file(dir / "rev.1"), "taken");

  make_tree(dir / "full");
  // Takes every name from full.0 to full.63, so no temporary name is free.
  for (int n = 0; n < 64; ++n) kst_testing::write_file(dir / ("full." + std::to_string(n)), "");
  try {
    remove_path(dir / "full");
    ADD_FAILURE();
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "unable to create temporary file name with \"" + dir / "full" + "\" template");
  }
  // The failed rename leaves the tree and its contents in place.
  EXPECT_TRUE(exists(dir / "full/sub/f"));
}

TEST(RemovePath, LinksAreRemovedNeverFollowed) {
  kst_testing::temp_dir_t dir, outside;
  make_tree(outside.path());
  // A link to a directory, and a tree holding links to the outside.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
  runtime::file::create_path(dir / "tree", 0755);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "tree/dir-link").c_str()), 0);
  // If removal followed these links, outside/sub/f or outside/g would be deleted; the reads at the
  // end check that neither was.
  ASSERT_EQ(::symlink((outside / "g").c_str(), (dir / "tree/file-link").c_str()), 0);
  remove_path(dir / "link");
  remove_path(dir / "tree");
  EXPECT_FALSE(exists(dir / "link"));
  EXPECT_FALSE(exists(dir / "tree"));
  {
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "late").c_str()), 0);
    // The guard's destructor removes the link itself, not its target.
    scoped_remove_path_t guard(dir / "late");
  }
  EXPECT_FALSE(exists(dir / "late"));
  EXPECT_EQ(kst_testing::read_file(outside / "sub/f"), "f");
  EXPECT_EQ(kst_testing::read_file(outside / "g"), "g");
}

TEST(RemovePath, GuardRemovesUnlessReleased) {
  kst_testing::temp_dir_t dir;
  make_tree(dir / "tree");
  kst_testing::write_file(dir / "file", "x");
  kst_testing::write_file(dir / "kept", "x");
  {
    scoped_remove_path_t tree(dir / "tree");
    scoped_remove_path_t file(dir / "file");
    scoped_remove_path_t kept(dir / "kept");
    // With armed cleared, the destructor leaves "kept" in place.
    kept.armed = false;
    // A guard on a path that was never made must end its scope without an error.
    scoped_remove_path_t gone(dir / "never-made");
  }
  EXPECT_FALSE(exists(dir / "tree"));
  EXPECT_FALSE(exists(dir / "file"));
  EXPECT_TRUE(exists(dir / "kept"));
}

}  // namespace
}  // namespace server::repository::utils
